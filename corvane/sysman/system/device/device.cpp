/*
 * Decodes the device profile from JSON, encodes it again in a fixed member order, and holds the
 * paths and memory table that Init sets up. Decoding runs from ProfileFromJSON through DiskFrom to
 * TagsFrom, and all of them fetch members with Read, which throws on a wrong kind; ProfileFromJSON
 * catches that and returns an error, so callers see no exception from it. The path, table and log
 * variables are empty until Init runs.
 */
#include "corvane/sysman/system/device/device.h"

#include <optional>
#include <stdexcept>
#include <type_traits>

#include "corvane/pkg/orvanta/logger.h"

namespace voq::corvane::sysman::system::device {
namespace {

std::string system_folder_path;
std::string general_file_path;
std::map<std::string, std::string> memory_figure_types;
std::optional<pkg::orvanta::Entry> log_entry;

// Reads one member when present and not null; a value of the wrong kind throws (caught below).
template <class T>
void Read(const nlohmann::json& in, const char* key, T& out) {
  auto it = in.find(key);
  // An absent or null member leaves the field at its default, such as 0 or empty text.
  if (it == in.end() || it->is_null()) return;
  // The library's get converts between number kinds unchecked, so -1 would turn into
  // 18446744073709551615. Parsed non-negative whole numbers count as unsigned; -1 and 60.5 are
  // refused, and so is a value built in code from a signed int.
  if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) throw std::invalid_argument(std::string(key) + " is not an unsigned number");
  }
  out = it->get<T>();
}

DiskTags TagsFrom(const nlohmann::json& in) {
  DiskTags tags;
  Read(in, "used", tags.Used);
  Read(in, "free", tags.Free);
  Read(in, "percent", tags.Percent);
  return tags;
}

Disk DiskFrom(const nlohmann::json& in) {
  Disk disk;
  Read(in, "name", disk.Name);
  Read(in, "mount", disk.Mount);
  Read(in, "device", disk.Device);
  Read(in, "total", disk.Total);
  Read(in, "free", disk.Free);
  Read(in, "used", disk.Used);
  Read(in, "percent", disk.Percent);
  // A tags member that is no object is passed over, but a non-text entry inside a tags object
  // still throws and fails the whole profile.
  if (auto it = in.find("tags"); it != in.end() && it->is_object()) disk.Tags = TagsFrom(*it);
  return disk;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const DiskTags& tags) {
  out = nlohmann::ordered_json{{"used", tags.Used}, {"free", tags.Free}, {"percent", tags.Percent}};
}

void to_json(nlohmann::ordered_json& out, const Disk& disk) {
  out = nlohmann::ordered_json{{"name", disk.Name},   {"mount", disk.Mount}, {"device", disk.Device},
                               {"total", disk.Total}, {"free", disk.Free},   {"used", disk.Used},
                               {"percent", disk.Percent}};
  // Assigning by key converts through the DiskTags overload above and appends the member last, as
  // ordered_json keeps insertion order.
  out["tags"] = disk.Tags;
}

void to_json(nlohmann::ordered_json& out, const Profile& profile) {
  out = nlohmann::ordered_json{{"description", profile.Description},
                               {"hostName", profile.HostName},
                               {"modelName", profile.ModelName},
                               {"serialNumber", profile.SerialNumber},
                               {"firmwareVersion", profile.FirmwareVersion},
                               {"softwareVersion", profile.SoftwareVersion},
                               {"biosVersion", profile.BIOSVersion},
                               {"cpu", profile.CPU},
                               {"memorySize", profile.MemorySize}};
  // The vector becomes a list through the Disk overload; with no disks it is an empty list, not
  // null.
  out["disk"] = profile.Disks;
  out["lastBootTime"] = profile.LastBootTime;
}

Result<Profile> ProfileFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) return Fail("device profile is not an object");
  try {
    Profile profile;
    Read(value, "description", profile.Description);
    Read(value, "hostName", profile.HostName);
    Read(value, "modelName", profile.ModelName);
    Read(value, "serialNumber", profile.SerialNumber);
    Read(value, "firmwareVersion", profile.FirmwareVersion);
    Read(value, "softwareVersion", profile.SoftwareVersion);
    Read(value, "biosVersion", profile.BIOSVersion);
    Read(value, "cpu", profile.CPU);
    Read(value, "memorySize", profile.MemorySize);
    // A missing or null list means no disks, whereas another kind, or a single element that is no
    // object, rejects the profile.
    if (auto it = value.find("disk"); it != value.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("device profile: disk is not a list");
      for (const auto& disk : *it) {
        if (!disk.is_object()) return Fail("device profile: a disk is not an object");
        profile.Disks.push_back(DiskFrom(disk));
      }
    }
    Read(value, "lastBootTime", profile.LastBootTime);
    return profile;
  } catch (const std::exception& e) {
    // The half-filled profile is dropped here, so a caller gets either a complete decode or an
    // error that carries the exception's text.
    return Fail(std::string("device profile: ") + e.what());
  }
}

void Init() {
  system_folder_path = "/var/orvanta/data/systems/system";
  // Built from the folder path, so that one has to be assigned first.
  general_file_path = system_folder_path + "/general.json";
  log_entry = pkg::orvanta::Logger().WithField("origin", "device");
  for (const char* name : {"memoryTotal", "memoryUsed", "memoryUnused", "memoryBuffers", "memoryCached",
                           "memoryFree", "memoryUsage"}) {
    // Assigning by key makes a repeated Init harmless: the table keeps its seven entries.
    memory_figure_types[name] = "uint64";
  }
}

const std::string& SystemFolderPath() { return system_folder_path; }
const std::string& GeneralFilePath() { return general_file_path; }
const std::map<std::string, std::string>& MemoryFigureTypes() { return memory_figure_types; }

}  // namespace voq::corvane::sysman::system::device
