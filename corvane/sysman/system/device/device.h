#pragma once
// The device's general record as the platform's "device/general" answer gives it: the store plugin
// reads its disk list, the device-management service its model, serial number and firmware.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::corvane::sysman::system::device {

struct DiskTags {
  std::string Used;
  std::string Free;
  std::string Percent;
};

struct Disk {
  std::string Name;
  std::string Mount;
  std::string Device;
  std::uint64_t Total = 0;
  std::uint64_t Free = 0;
  std::uint64_t Used = 0;
  double Percent = 0;
  DiskTags Tags;
};

// The device profile (not the product profile of the platform library). The platform validates
// Description (at most 512 characters) and HostName (an RFC 1035 name of 1 to 64 characters);
// nothing here applies those checks.
struct Profile {
  std::string Description;
  std::string HostName;
  std::string ModelName;
  std::string SerialNumber;
  std::string FirmwareVersion;
  std::string SoftwareVersion;
  std::string BIOSVersion;
  std::string CPU;
  std::int64_t MemorySize = 0;
  std::vector<Disk> Disks;
  std::string LastBootTime;
};

void to_json(nlohmann::ordered_json& out, const DiskTags& tags);
void to_json(nlohmann::ordered_json& out, const Disk& disk);
void to_json(nlohmann::ordered_json& out, const Profile& profile);

// Decodes a profile; a member of the wrong kind is an error, unknown members are skipped.
[[nodiscard]] Result<Profile> ProfileFromJSON(const nlohmann::json& value);

// The package's start-up step: its folders, its log entry and the table of memory figures.
void Init();
const std::string& SystemFolderPath();   // "system" in "/var/orvanta/data/systems"
const std::string& GeneralFilePath();    // "general.json" in that folder
// Each memory figure's name mapped to its type name ("uint64").
const std::map<std::string, std::string>& MemoryFigureTypes();

}  // namespace voq::corvane::sysman::system::device
