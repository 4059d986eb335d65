#include "pkg/voq/conf/conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace voq::pkg::voq::conf {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_cert_folder;

std::string Compute(const Defaults& defaults) {
  return (std::filesystem::path(defaults.BootDeviceFolder) / "voqclient" / "voq_device_x509").string();
}

}  // namespace

std::string CertFolderPath() {
  std::lock_guard lock(g_mutex);
  if (!g_cert_folder) g_cert_folder = Compute(Defaults{});
  return *g_cert_folder;
}

void SetDefaultsForTesting(Defaults defaults) {
  std::lock_guard lock(g_mutex);
  g_cert_folder = Compute(defaults);
}

void Init() {
  const std::filesystem::path folder = CertFolderPath();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return;
  // Made owner-only from the start, so the folder is never readable by others, not even briefly.
  if (::mkdir(folder.c_str(), static_cast<mode_t>(kCertFolderMode)) != 0 && errno != EEXIST) return;
  std::filesystem::permissions(folder, kCertFolderMode, std::filesystem::perm_options::replace, ec);
}

}  // namespace voq::pkg::voq::conf
