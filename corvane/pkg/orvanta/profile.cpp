/*
 * Reads the product switches from YAML and keeps the first profile that parses. Get reads the file
 * and passes its text to ParseProfile, which walks the tree through Member and Flag. These throw
 * on a wrong kind of value, and ParseProfile turns that into an empty result.
 */
#include "corvane/pkg/orvanta/profile.h"

#include <yaml-cpp/yaml.h>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/base/file.h"

namespace voq::corvane::pkg::orvanta {
namespace {

// A mapping member, or an undefined node when absent or null. Anything but a mapping where one is
// needed fails the whole document, the way a typed YAML decoder does.
YAML::Node Member(const YAML::Node& parent, const char* key) {
  if (!parent.IsDefined() || parent.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!parent.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
  return parent[key];
}

bool Flag(const YAML::Node& parent, const char* key) {
  const YAML::Node node = Member(parent, key);
  // An absent or null switch is off, but other text that is not a boolean, such as "maybe",
  // throws.
  if (!node.IsDefined() || node.IsNull()) return false;
  return node.as<bool>();
}

}  // namespace

std::optional<Profile> ParseProfile(const std::string& yaml) {
  try {
    const YAML::Node root = YAML::Load(yaml);
    // Filled locally, so a throw halfway never hands out a partly read profile.
    Profile profile;
    const YAML::Node security = Member(root, "security");
    profile.Security.Openvpn.Enable = Flag(Member(security, "openvpn"), "enable");
    profile.Security.FIM.Enable = Flag(Member(security, "fim"), "enable");
    profile.Security.Zoning.Enable = Flag(Member(security, "zoning"), "enable");
    profile.Security.EncryptStorage.Enable = Flag(Member(security, "encryptstorage"), "enable");
    const YAML::Node console = Member(Member(root, "peripherals"), "serialconsole");
    profile.Peripherals.SerialConsole.Enable = Flag(console, "enable");
    profile.Peripherals.SerialConsole.DefaultDisable = Flag(console, "defaultDisable");
    return profile;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

Profile ProfileLoader::Get() {
  // Held during the file read too, so callers arriving together wait and then share one loaded
  // result.
  std::lock_guard lock(mutex_);
  if (loaded_) return *loaded_;
  auto text = voq::internal::base::ReadFile(path_);
  if (!text) return Profile{};
  auto parsed = ParseProfile(*text);
  if (!parsed) return Profile{};
  loaded_ = *parsed;
  return *loaded_;
}

Profile GetProfile() {
  static ProfileLoader loader(CurrentDefaults()->profile_path);
  return loader.Get();
}

}  // namespace voq::corvane::pkg::orvanta
