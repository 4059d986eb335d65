#pragma once
// The agent's keys and certificates in the platform's secrets service: download by id, lookup of
// an id by name, import (update by name or upload) and deletion. Every call goes as the core
// (originCore) without a deadline of its own; failures are logged with the origin
// "certificate mgmt" and returned.
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace voq::internal::orvanta::certmgmt {

// What ImportCert stores: a key, a certificate and a root CA, each under its name, owned by the
// source name and shown with the display name. An empty text skips its entry.
struct ImportCertRequest {
  std::string Name{};  // the callers' folder name; not used by the import
  std::string DisplayName{};
  std::string SourceName{};
  std::string CertName{};
  std::string Cert{};
  std::string CaName{};
  std::string Ca{};
  std::string KeyName{};
  std::string Key{};
  std::string Extra{};  // carried for the callers; not used by the import
};

// The ids of the entries that an import stored, empty for a step that did not run; on an error the
// ids obtained up to and including the failed step's lookup.
struct ImportCertResult {
  std::string KeyID{};
  std::string CertID{};
  std::string CaID{};
  std::optional<Error> error{};
};

// What GetCert and GetKey answer for an empty id, without asking the service (a device that was
// never enrolled has no ids).
inline constexpr const char* kEmptyCertID = "empty certificate id";
inline constexpr const char* kEmptyKeyID = "empty key id";

// The certificate's PEM text of the entry with that id.
[[nodiscard]] Result<std::string> GetCert(const std::string& id);
// The secrets service's whole answer for the key with that id.
[[nodiscard]] Result<std::string> GetKey(const std::string& id);

// The uuid of the first key (certificate) in the service's list whose name is exactly `name`;
// empty when none matches or the list cannot be read.
[[nodiscard]] std::string queryKeyIdFromSMS(const std::string& name);
[[nodiscard]] std::string queryCrtIdFromSMS(const std::string& name);

// The key, then the certificate, then the root CA: each updated by the id of its name when the
// service has one, else uploaded. The first failure ends the import; nothing done is undone.
[[nodiscard]] ImportCertResult ImportCert(const ImportCertRequest& request);

[[nodiscard]] Result<> DeleteCertByID(const std::string& sourceName, const std::string& displayName,
                                      const std::string& id);
[[nodiscard]] Result<> DeleteKeyByID(const std::string& sourceName, const std::string& displayName,
                                     const std::string& id);

}  // namespace voq::internal::orvanta::certmgmt
