#include "pkg/voq/conf/conf.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "internal/base/file.h"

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
  // Made owner-only from the start, so the folder is never readable by others, not even briefly;
  // changed only through a handle of the folder itself, never through a link in its place.
  (void)internal::base::MakeOwnFolder(CertFolderPath(), static_cast<mode_t>(kCertFolderMode), 0755);
}

}  // namespace voq::pkg::voq::conf
