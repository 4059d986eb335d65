#include "pkg/voq/openvpn/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "pkg/voq/conf/files.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::PathErrorText;

constexpr std::string_view kSampleProfileText =
    "dev tun\n"
    "client\n"
    "\n"
    "remote 192.168.1.1 1194\n"
    "\n"
    "#proto udp\n"
    "proto tcp\n"
    "script-security 2\n"
    "comp-lzo\n"
    "\n"
    "<ca>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "# insert base64 blob from ca.crt\n"
    "-----END CERTIFICATE-----\n"
    "</ca>\n"
    "\n"
    "<cert>\n"
    "-----BEGIN CERTIFICATE-----\n"
    "# insert base64 blob from client1.crt\n"
    "-----END CERTIFICATE-----\n"
    "</cert>\n"
    "\n"
    "<key>\n"
    "-----BEGIN PRIVATE KEY-----\n"
    "# insert base64 blob from client1.key\n"
    "-----END PRIVATE KEY-----\n"
    "</key>\n"
    "\n"
    "<tls-auth>\n"
    "-----BEGIN OpenVPN Static key V1-----\n"
    "# insert ta.key\n"
    "-----END OpenVPN Static key V1-----\n"
    "</tls-auth>\n";

// openvpn runs the scripts as root with values from the profile and the server in the
// environment: every expansion is quoted.
constexpr std::string_view kUpScriptText = R"(#!/bin/bash
gateway_value="$route_gateway_1"
if [ -z "$gateway_value" ]; then
	gateway_value="$route_vpn_gateway"
fi
data="{\"network\": {\"netmask\": \"$route_netmask_1\", \"gateway\": \"$gateway_value\"}, \"dev\": \"$dev\", \"connected\": true}"
ip link set "$dev" up
voqclientd report -d "$data"
exit 0
)";

constexpr std::string_view kDownScriptText = R"(#!/bin/bash
data="{\"network\": {\"netmask\": \"\", \"gateway\": \"\", \"remoteIp\": \"\", \"localIp\": \"\"}, \"connected\": false}"
voqclientd report -d "$data"
if ! cat /proc/net/dev | grep "$dev"; then
	exit 0
fi
ip link set "$dev" down
exit 0
)";

}  // namespace

std::string_view SampleProfile() {
  return kSampleProfileText;
}
std::string_view UpScript() {
  return kUpScriptText;
}
std::string_view DownScript() {
  return kDownScriptText;
}

std::string RotationRule(std::string_view log_file) {
  return "su root root\n" + std::string(log_file) +
         " {\n"
         "\trotate 2\n"
         "\tsize 5M\n"
         "\tcopytruncate\n"
         "\tmissingok\n"
         "\tnotifempty\n"
         "}\n";
}

Result<> MakeFolder(const std::string& path, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return Fail(PathErrorText("mkdir", path, error.value()));
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathErrorText("chmod", path, errno));
  return {};
}

Result<> OwnByRoot(const std::string& path) {
  if (::geteuid() != 0) return {};
  if (::lchown(path.c_str(), 0, 0) != 0) return Fail(PathErrorText("chown", path, errno));
  return {};
}

Result<> createFileIfNotFound(const std::string& path, std::string_view content, mode_t mode) {
  // The mode is set through a handle of the file itself: a link at the path is never followed.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  internal::base::FileDescriptor file(::open(path.c_str(), kFlags));
  if (!file.valid() && errno == ENOENT) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Fail(PathErrorText("mkdir", folder, error.value()));
    if (auto written = conf::WriteFileAtomic(path, content, std::filesystem::perms(mode)); !written) return written;
    file = internal::base::FileDescriptor(::open(path.c_str(), kFlags));
  }
  if (!file.valid() || ::fchmod(file.get(), mode) != 0) return Fail(PathErrorText("chmod", path, errno));
  return {};
}

}  // namespace voq::pkg::voq::openvpn
