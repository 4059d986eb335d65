#pragma once
// The VPN's settings and live state, and the settings file "configuration.json" with its ".backup"
// and ".factory" copies.
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

struct OvpnNetwork {
  std::string RemoteIP;  // "remoteIp": the VPN server's address
  std::string LocalIP;   // "localIp": the tunnel's own address
  std::string Netmask;   // "netmask"
  std::string Gateway;   // "gateway"

  bool operator==(const OvpnNetwork&) const = default;
};

struct OvpnConfig {
  std::string Type = "openvpn";  // "type"
  std::string Version;           // "version": the installed openvpn's version
  bool Enable = false;           // "enable"
  bool Connected = false;        // "connected"
  // "status": "disconnected", "connecting", "connected" or "connect failed".
  std::string Status;
  bool Ready = false;   // "ready": the user may manage the VPN
  std::string Profile;  // "profile": file name in the profile folder, empty for none
  OvpnNetwork Nwk;      // "network"

  bool operator==(const OvpnConfig&) const = default;
};

// The record as JSON, members in field order: compact, or indented with one tab per level and no
// line feed at the end (the settings file's form).
[[nodiscard]] std::string EncodeConfig(const OvpnConfig& config, bool indent);

// Decodes a JSON document over the record, as Go's decoder fills a struct: keys match exactly or,
// when none does, in any letter case; absent members and null leave fields as they are; unknown
// members are skipped. On an error (syntax, or a value of another kind, named like "json: cannot
// unmarshal string into Go struct field OvpnConfig.enable of type bool") the record is unchanged.
[[nodiscard]] Result<> DecodeConfig(std::string_view text, OvpnConfig& config);

// No error when the text is a usable settings document: an object, an array whose elements are
// objects (or null), or the bare word null.
[[nodiscard]] Result<> isJSON(std::string_view text);

// The settings text and where it came from: "main config", "backup config", "factory config", an
// empty word when the defaults had to be written, or (with no text) "incorrect config" or the
// text of a write error. A restored text is copied back over the main file. `name` names the
// lines printed on standard output ("[openvpn] ...").
[[nodiscard]] std::pair<std::string, std::string> LoadPkgConfig(std::string_view name, const std::string& path,
                                                                const OvpnConfig& defaults);

// Writes the settings file (mode 0644) and copies it to the backup; after a failed write the
// backup is copied back over it and the write error returned.
[[nodiscard]] Result<> SavePkgConfig(std::string_view name, const std::string& path, std::string_view text);

// One line on standard output (the VPN's own prints, apart from the logs).
void PrintLine(std::string_view line);

}  // namespace voq::pkg::voq::openvpn
