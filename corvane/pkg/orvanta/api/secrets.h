#pragma once
// The client of the platform's secrets service (keys and certificates, on its Unix socket). Every
// operation is for the core only: any origin other than originCore fails before anything is sent.
// Nothing is logged, retried or cached; each call has its own connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pkg/orvanta/request.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::orvanta::api {

using ContextPtr = ::voq::internal::task::ContextPtr;

// One key entry of the service.
struct SecretsKey {
  std::int64_t ID = 0;
  std::string UUID{};  // the entry's id in paths
  std::string Name{};
  std::string Pem{};  // when the service returns it
};

// One certificate entry of the service.
struct SecretsCrt {
  std::int64_t ID = 0;
  std::string UUID{};
  std::string Name{};
  std::string Status{};
};

inline constexpr const char* kCorePrivilegesRequired = "this api requires core privileges";

// GET "/secrets/keys": the member "data" as a list ("invalid keys response from sms" when it is
// missing, null or not a list of entries).
[[nodiscard]] Result<std::vector<SecretsKey>> SecretsGetAllKeys(const ContextPtr& context, OriginType origin);
// GET "/secrets/certificates" ("invalid certs response from sms").
[[nodiscard]] Result<std::vector<SecretsCrt>> SecretsGetAllCerts(const ContextPtr& context, OriginType origin);

// GET "/secrets/keys/<id>?download=true": the answer unchanged; its body is the key itself.
// Refused origins give status 400.
[[nodiscard]] Reply SecretsGetKeyByID(const ContextPtr& context, OriginType origin, std::string_view id);
// GET "/secrets/certificates/<id>?download=true": the text at data.content, empty when absent.
[[nodiscard]] Result<std::string> SecretsGetCertByID(const ContextPtr& context, OriginType origin, std::string_view id);

// POST "/secrets/keys" with the upload form ("rootCA" "false"): the entry in "data".
[[nodiscard]] Result<SecretsKey> SecretsUploadKeyByName(const ContextPtr& context, OriginType origin,
                                                        std::string_view source_name, std::string_view display_name,
                                                        std::string_view name, std::string_view key);
// PUT "/secrets/keys/<id>" with the upload form ("rootCA" "false").
[[nodiscard]] Result<SecretsKey> SecretsUpdateKeyByName(const ContextPtr& context, OriginType origin,
                                                        std::string_view source_name, std::string_view display_name,
                                                        std::string_view name, std::string_view id,
                                                        std::string_view key);
// POST "/secrets/certificates": the first entry of the answer's list whose name is the uploaded
// name ("invalid certs response from sms (not found)" when none is).
[[nodiscard]] Result<SecretsCrt> SecretsUploadCertByName(const ContextPtr& context, OriginType origin,
                                                         std::string_view source_name, std::string_view display_name,
                                                         std::string_view name, bool root_ca,
                                                         std::string_view certificate);
// PUT "/secrets/certificates/<id>", answered like the upload.
[[nodiscard]] Result<SecretsCrt> SecretsUpdateCertByName(const ContextPtr& context, OriginType origin,
                                                         std::string_view source_name, std::string_view display_name,
                                                         std::string_view name, std::string_view id, bool root_ca,
                                                         std::string_view certificate);

// DELETE "/secrets/keys/<id>?sourceName=..&displayName=..": only status 200 is success; any other
// answer (204 included) fails with the platform's message.
[[nodiscard]] Result<> SecretsDeleteKeyByID(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                            std::string_view display_name, std::string_view id);
[[nodiscard]] Result<> SecretsDeleteCertByID(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                             std::string_view display_name, std::string_view id);

// Sends the upload form (sourceName, displayName, name, rootCA, then the bytes as the file part
// "file" named after the entry) with the method to the path on the secrets socket. A request that
// cannot be sent gives status 400, an answer that cannot be read 500.
[[nodiscard]] Reply smsUnixFormFile(const ContextPtr& context, std::string_view socket_path, std::string_view method,
                                    std::string_view path, std::string_view source_name, std::string_view display_name,
                                    std::string_view name, bool root_ca, std::string_view bytes);

}  // namespace voq::corvane::pkg::orvanta::api
