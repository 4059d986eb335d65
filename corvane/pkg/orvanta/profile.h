#pragma once
// The device profile: the platform's product switches, read from a YAML file.
#include <mutex>
#include <optional>
#include <string>

namespace voq::corvane::pkg::orvanta {

struct Switch {
  bool Enable = false;
};

struct SecurityProfile {
  Switch Openvpn;
  Switch FIM;
  Switch Zoning;
  Switch EncryptStorage;
};

struct SerialConsoleProfile {
  bool Enable = false;
  bool DefaultDisable = false;
};

struct PeripheralsProfile {
  SerialConsoleProfile SerialConsole;
};

struct Profile {
  SecurityProfile Security;
  PeripheralsProfile Peripherals;
};

// Parses a profile document. Keys the record lacks are ignored, keys the document lacks leave their
// switch off; a document that is not YAML, or holds a value of the wrong kind, is an error.
[[nodiscard]] std::optional<Profile> ParseProfile(const std::string& yaml);

// Loads a profile file once it can be read: until then every call tries again and reads all off.
class ProfileLoader {
 public:
  explicit ProfileLoader(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] Profile Get();

 private:
  std::string path_;
  std::mutex mutex_;
  std::optional<Profile> loaded_;
};

// The device's profile, from the profile file of the defaults record in force at the first call.
[[nodiscard]] Profile GetProfile();

}  // namespace voq::corvane::pkg::orvanta
