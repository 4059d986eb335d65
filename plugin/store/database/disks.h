#pragma once
// The device's disks as the platform's device profile lists them, and the place of a connection's
// message database on one of them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/sysman/system/device/device.h"
#include "internal/errors/error.h"

namespace voq::plugin::store::database {

// The disk records of the platform's device profile.
using DiskTags = corvane::sysman::system::device::DiskTags;
using Disk = corvane::sysman::system::device::Disk;

// A disk list as it travels in JSON: none stands for null (no list was read).
using DiskList = std::optional<std::vector<Disk>>;

nlohmann::ordered_json ToJSON(const Disk& disk);
nlohmann::ordered_json ToJSON(const DiskList& disks);
// Reads a JSON disk list; null gives none. Keys match in any letter case, unknown keys are skipped.
[[nodiscard]] Result<DiskList> DisksFromJSON(const nlohmann::json& value);

// The fixed places of the store's databases; production keeps them, tests point them elsewhere.
struct Defaults {
  // The host's root as the agent's container sees it; not used in gateway mode.
  std::string host_root = "/host";
  // The folder of the databases on a disk.
  std::string store_folder = "orvanta_cloud_store";
  // The bound of the disk query to the platform.
  std::chrono::milliseconds disk_query_bound{10000};
};

[[nodiscard]] std::shared_ptr<const Defaults> CurrentDefaults();

// Replaces the record for a scope (a test) and puts the previous one back afterwards.
class ScopedDefaults {
 public:
  explicit ScopedDefaults(Defaults defaults);
  ~ScopedDefaults();
  ScopedDefaults(const ScopedDefaults&) = delete;
  ScopedDefaults& operator=(const ScopedDefaults&) = delete;

 private:
  std::shared_ptr<const Defaults> previous_;
};

// The database file of a connection on a disk mounted at mount: the host root (left out in gateway
// mode), the mount point, the store folder and the file name, joined and cleaned.
[[nodiscard]] std::string DatabasePath(std::string_view mount, std::string_view file_name, bool gateway_mode);

// The disks of the platform's device profile ("device/general" of the core API, no token).
[[nodiscard]] Result<DiskList> GetDisks();

struct MountPath {
  std::string path;  // empty when no disk has the name
  DiskList disks;
};

// The database path of file_name on the disk named disk_name (the last of several with that name),
// with its folder made, and the disk list it was found in.
[[nodiscard]] Result<MountPath> GetMountPath(const std::string& disk_name, const std::string& file_name);

}  // namespace voq::plugin::store::database
