#pragma once
// The protocol provider. Field protocols run as services of their own and make themselves known
// with a registration: a name, the address (domain) of their HTTP API, the providers whose tags
// they serve and the paths of the methods they offer ("tag-list", "direct-read",
// "direct-write"). Registrations are read once at start from the platform's protocols folder and
// added or removed at run time through the hub's API; they live in memory only.
//
// With them the provider lists the tags of every protocol and reads or writes one tag through the
// protocol that serves its provider, or, when that protocol offers no such method, through the
// platform's tag API on the loopback address.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/model/json_value.h"
#include "corvane/pellix/model/tag.h"
#include "corvane/pellix/providers/logger.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::corvane::pellix::providers {

inline constexpr std::string_view kMethodTagList = "tag-list";
inline constexpr std::string_view kMethodDirectRead = "direct-read";
inline constexpr std::string_view kMethodDirectWrite = "direct-write";

struct ProtocolRegistration {
  std::string ProtocolName;                    // "protocolName"
  std::string DomainName;                      // "domainName"
  std::vector<std::string> Providers;          // "providers"
  std::map<std::string, std::string> Methods;  // "methods": method name to path below the domain

  bool operator==(const ProtocolRegistration&) const = default;
};

// Fills the registration from a JSON document (member names matched without regard to case). On
// an error the fields read before it stay filled.
[[nodiscard]] Result<> DecodeProtocolRegistration(const model::JsonValue& json, ProtocolRegistration& registration);
// The field rules of a registration made through the API.
[[nodiscard]] Result<> Validate(const ProtocolRegistration& registration);
// Refuses a domain or method path with a segment that is, or decodes to, "." or "..": such a
// registration would have the hub send the core token outside the platform API's "/api/v1/".
[[nodiscard]] Result<> CheckPathSegments(const ProtocolRegistration& registration);

struct Protocols {
  std::vector<std::string> ProtocolList;                   // "protocolList", in the order they became known
  std::map<std::string, ProtocolRegistration> SourceList;  // "sourceList"
};

// The record with its field names, as the registration log line shows it.
[[nodiscard]] std::string FormatProtocols(const Protocols& protocols);

class ProtocolCtrlBase {
 public:
  virtual ~ProtocolCtrlBase() = default;
  [[nodiscard]] virtual bool CheckProtocolProvider(const std::string& protocol, const std::string& provider) = 0;
  [[nodiscard]] virtual Result<> DelProtocolConfig(const std::string& protocol) = 0;
  [[nodiscard]] virtual std::string GetProtocolDomain(const std::string& protocol) = 0;
  [[nodiscard]] virtual std::string GetProtocolMethod(const std::string& protocol, std::string_view method) = 0;
  [[nodiscard]] virtual std::vector<std::string> GetProtocolProviders() = 0;
  [[nodiscard]] virtual std::vector<std::string> GetProtocols() = 0;
  [[nodiscard]] virtual Result<> SetProtocolConfig(const ProtocolRegistration& registration) = 0;
};

class ProtocolCtrl final : public ProtocolCtrlBase {
 public:
  explicit ProtocolCtrl(Logger log) : log_(std::move(log)) {}

  bool CheckProtocolProvider(const std::string& protocol, const std::string& provider) override;
  Result<> DelProtocolConfig(const std::string& protocol) override;
  std::string GetProtocolDomain(const std::string& protocol) override;
  std::string GetProtocolMethod(const std::string& protocol, std::string_view method) override;
  std::vector<std::string> GetProtocolProviders() override;
  std::vector<std::string> GetProtocols() override;
  // A registration made at run time: its domain is reached below the platform's application API.
  Result<> SetProtocolConfig(const ProtocolRegistration& registration) override;

  // Reads every file below the folder (in lexical order, subfolders included) as a registration,
  // kept as written. Unreadable or undecodable files are logged and still add their (partial)
  // registration.
  void loadConfig(const std::string& folder);

 private:
  Logger log_;
  std::shared_mutex mutex_;
  Protocols configuration_;
};

// (bytes or nothing, error or nothing) of a direct read or write.
struct DirectResult {
  std::optional<std::string> bytes;
  std::optional<Error> error;
};

class FieldbusCtrl {
 public:
  // Loads the protocols folder of the hub's defaults. Requests to protocol services end with the
  // context (the process-wide core Context when none is given).
  explicit FieldbusCtrl(std::optional<Logger> logger, voq::internal::task::ContextPtr context = nullptr);

  [[nodiscard]] std::vector<std::string> GetProtocolProviders();
  // The tag lists of every protocol with a "tag-list" method, in registration order.
  [[nodiscard]] std::vector<model::Tag> GetProtocolTags();
  [[nodiscard]] Result<> RegisterProtocol(std::string_view json);
  [[nodiscard]] Result<> RemoveProtocol(std::string_view json);
  [[nodiscard]] DirectResult DirectRead(const model::AccessData& request);
  [[nodiscard]] DirectResult DirectWrite(const model::AccessData& request);
  // {"Method": ..., "Data": {...}}: "direct-read", or "direct-write" after the value is brought to
  // the JSON kind its data type names.
  [[nodiscard]] DirectResult DirectProtocolMethod(std::string_view json);
  [[nodiscard]] DirectResult DirectProtocolMethod2(std::string_view method, const model::AccessData& request);

  [[nodiscard]] ProtocolCtrlBase& Protocol() { return *protocol_; }

 private:
  DirectResult Direct(const model::AccessData& request, std::string_view method);

  Logger log_;
  voq::internal::task::ContextPtr context_;
  std::unique_ptr<ProtocolCtrl> protocol_;
};

// "system" tags are served by the hub itself: "<provider> tags are reserved, read only currently."
[[nodiscard]] Result<> isPreservedProviders(std::string_view provider);

// Converts a text value to the JSON value its data type names (integers in Go's base-0 forms, the
// boolean spellings, floats read at double precision and narrowed for "float"); other types keep
// the value. A value that is not a text where a conversion is due raises RoutePanic.
[[nodiscard]] Result<> standardizeDataValue(model::AccessData& request);

}  // namespace voq::corvane::pellix::providers
