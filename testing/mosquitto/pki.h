#pragma once
// Certificates for TLS tests, made with the openssl command in a folder of the test's own.
#include <filesystem>
#include <string>
#include <vector>

namespace voq::testing::mosquitto {

struct KeyFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestPKI {
 public:
  // Files are written into folder, which must exist.
  explicit TestPKI(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // A self-signed CA "<name>.crt" / "<name>.key".
  KeyFiles MakeCA(const std::string& name);
  // A server certificate with subject alternative names such as "DNS:localhost" or "IP:127.0.0.1".
  KeyFiles IssueServer(const KeyFiles& ca, const std::string& name, const std::vector<std::string>& alt_names);
  // A client certificate whose subject common name is common_name; key_type "ec" (P-256) or "rsa".
  KeyFiles IssueClient(const KeyFiles& ca, const std::string& name, const std::string& common_name,
                       const std::string& key_type = "ec");
  // A copy of a key encrypted the legacy PEM way ("Proc-Type: 4,ENCRYPTED", AES-256-CBC).
  std::filesystem::path EncryptKeyLegacy(const std::filesystem::path& key, const std::string& passphrase,
                                         const std::string& name);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  KeyFiles Issue(const KeyFiles& ca, const std::string& name, const std::string& common_name,
                 const std::string& key_type, const std::string& extensions);
  std::filesystem::path folder_;
  int serial_ = 1000;
};

// The usual set of a TLS test.
struct Certificates {
  KeyFiles ca;                                 // trusted by client and broker
  KeyFiles server;                             // "localhost" and 127.0.0.1, signed by ca
  KeyFiles client;                             // common name "device-1", signed by ca
  KeyFiles client_rsa;                         // common name "device-2", RSA key, signed by ca
  std::filesystem::path client_key_encrypted;  // client.key encrypted with passphrase
  std::string passphrase = "s3cret-pass";
  KeyFiles wrong_name_server;  // signed by ca, but only for "elsewhere.example"
  KeyFiles other_ca;           // trusted by nobody
  KeyFiles other_server;       // "localhost" and 127.0.0.1, signed by other_ca
};

Certificates MakeCertificates(const std::filesystem::path& folder);

}  // namespace voq::testing::mosquitto
