#pragma once
// The device certificate folder: the service's settings file, the enrolment and device
// certificates and keys, and the registration reply live there.
#include <filesystem>
#include <string>

namespace voq::pkg::voq::conf {

// The platform's fixed places this package builds on; tests replace them in-process.
struct Defaults {
  std::string BootDeviceFolder = "/boot_device/p4/orvanta";
};

// The folder holds private keys: only the agent may list or read it, and key files are written
// owner-only. Other files keep the usual mode.
inline constexpr std::filesystem::perms kCertFolderMode = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms kPrivateKeyFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
inline constexpr std::filesystem::perms kFileMode =
    kPrivateKeyFileMode | std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// BootDeviceFolder joined with "voqclient" and "voq_device_x509", fixed on first use.
std::string CertFolderPath();

// Creates the folder with its missing parents (0755); the folder itself gets kCertFolderMode and
// this process's user, also when it already existed with a wider mode or another owner, and a link
// in its place is replaced by the folder. Failures are ignored: the writes into the folder report
// them.
void Init();

// Replaces the defaults and recomputes the folder path. Only for tests, before other tasks read it.
void SetDefaultsForTesting(Defaults defaults);

}  // namespace voq::pkg::voq::conf
