#pragma once
// The platform's secrets service: keys under "/secrets/keys" and certificates under
// "/secrets/certificates", kept in memory with a numeric id and a uuid each.
//
//   GET    /secrets/keys                  {"data":[{"id","uuid","name"}...]}
//   GET    /secrets/keys/<uuid>?download=true       the key's bytes as the whole body
//   POST   /secrets/keys                  form -> {"data":{"id","uuid","name"}}
//   PUT    /secrets/keys/<uuid>           form -> {"data":{"id","uuid","name"}}
//   DELETE /secrets/keys/<uuid>?sourceName=..&displayName=..   -> {"data":"deleted"}
//   GET    /secrets/certificates          {"data":[{"id","uuid","name","status"}...]}
//   GET    /secrets/certificates/<uuid>?download=true   {"data":{"content": <the PEM text>}}
//   POST   /secrets/certificates          form -> {"data":[<the entry>]}
//   PUT    /secrets/certificates/<uuid>   form -> {"data":[<the entry>]}
//   DELETE /secrets/certificates/<uuid>?sourceName=..&displayName=..
//
// The form carries "sourceName", "displayName", "name", "rootCA" ("true" or "false") and a file
// part "file". A broken form or a missing part answers 400 {"error":{"code":400,"message":
// "invalid input, err: <reason>"}}, an unknown uuid 404, a delete whose sourceName is not the
// entry's 400. Uploads never merge by name: two uploads of one name are two entries. The uuid in a
// path is one percent-decoded segment. Scripts on the service's routes win over this.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

struct SecretEntry {
  std::int64_t id = 0;
  std::string uuid{};
  std::string name{};
  std::string source_name{};
  std::string display_name{};
  bool root_ca = false;
  std::string file_name{};
  std::string content{};
};

class SecretsService : public ScriptedService {
 public:
  SecretsService() : ScriptedService("secrets") {}
  ~SecretsService() override { stop(); }

  // Stores an entry as an upload would and returns it (with its id and uuid).
  SecretEntry add_key(const std::string& name, const std::string& content, const std::string& source_name = "");
  SecretEntry add_certificate(const std::string& name, const std::string& content, bool root_ca = false,
                              const std::string& source_name = "");

  // The entries stored now, in upload order.
  [[nodiscard]] std::vector<SecretEntry> keys() const;
  [[nodiscard]] std::vector<SecretEntry> certificates() const;

 protected:
  Answer fallback(const LoggedRequest& request) override;

 private:
  enum class Kind { Key, Certificate };
  SecretEntry add(Kind kind, SecretEntry entry);
  std::vector<SecretEntry>& table(Kind kind) { return kind == Kind::Key ? keys_ : certificates_; }
  Answer serve(Kind kind, const LoggedRequest& request, const std::string& uuid);

  mutable std::mutex mutex_;
  std::int64_t next_id_ = 1;
  std::vector<SecretEntry> keys_;
  std::vector<SecretEntry> certificates_;
};

}  // namespace voq::testing::fakeplatform
