/*
 * Fetches the device profile from the platform, decodes its disk list into records, and turns a
 * chosen disk into the path of a database file. The decoding helpers share one convention: null
 * keeps the value already there, a wrong type is an error naming the field, and an error passes up
 * unchanged through the nested readers. GetMountPath drives the main path: GetDisks for the list,
 * DatabasePath for the place, then MakeFolders for the parent folders. The host root, store folder
 * and query bound come from one shared immutable record, which ScopedDefaults swaps under a mutex.
 */
#include "plugin/store/database/disks.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "corvane/pkg/orvanta/request.h"
#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "plugin/store/database/json_fields.h"

namespace voq::plugin::store::database {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::mutex g_defaults_mutex;
// Hands out a reference to the shared slot itself, so a caller must hold g_defaults_mutex for as
// long as it uses that reference.
std::shared_ptr<const Defaults>& DefaultsSlot() {
  static std::shared_ptr<const Defaults> current = std::make_shared<const Defaults>();
  return current;
}

Result<void> ReadText(const json& value, std::string_view field, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(FieldTypeError(value, field, "string"));
  out = value.get<std::string>();
  return {};
}

Result<void> ReadUnsigned(const json& value, std::string_view field, std::uint64_t& out) {
  if (value.is_null()) return {};
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // Catches non-negative values stored as signed integers. A negative number or a fraction such as
  // 5.0 falls through to the type error.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return {};
  }
  return std::unexpected(FieldTypeError(value, field, "uint64"));
}

Result<void> ReadFloat(const json& value, std::string_view field, double& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return std::unexpected(FieldTypeError(value, field, "float64"));
  out = value.get<double>();
  return {};
}

Result<void> ReadTags(const json& value, DiskTags& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(FieldTypeError(value, "Disk.tags", "device.DiskTags"));
  for (const auto& [key, item] : value.items()) {
    // Starts as success, so an unknown key passes the check at the end of the loop body.
    Result<void> read;
    if (SameKey(key, "used")) read = ReadText(item, "Disk.tags.used", out.Used);
    if (SameKey(key, "free")) read = ReadText(item, "Disk.tags.free", out.Free);
    if (SameKey(key, "percent")) read = ReadText(item, "Disk.tags.percent", out.Percent);
    if (!read) return read;
  }
  return {};
}

Result<Disk> ReadDisk(const json& value) {
  Disk disk;
  // A null element becomes a default record instead of an error, so the list keeps its length and
  // positions.
  if (value.is_null()) return disk;
  if (!value.is_object()) return std::unexpected(FieldTypeError(value, "Profile.disk", "device.Disk"));
  for (const auto& [key, item] : value.items()) {
    Result<void> read;
    if (SameKey(key, "name")) read = ReadText(item, "Disk.name", disk.Name);
    if (SameKey(key, "mount")) read = ReadText(item, "Disk.mount", disk.Mount);
    if (SameKey(key, "device")) read = ReadText(item, "Disk.device", disk.Device);
    if (SameKey(key, "total")) read = ReadUnsigned(item, "Disk.total", disk.Total);
    if (SameKey(key, "free")) read = ReadUnsigned(item, "Disk.free", disk.Free);
    if (SameKey(key, "used")) read = ReadUnsigned(item, "Disk.used", disk.Used);
    if (SameKey(key, "percent")) read = ReadFloat(item, "Disk.percent", disk.Percent);
    if (SameKey(key, "tags")) read = ReadTags(item, disk.Tags);
    if (!read) return std::unexpected(read.error());
  }
  return disk;
}

// A whole number prints without a fraction, the way the platform's own JSON shows it.
ordered_json FloatValue(double value) {
  // The finite check and the bound must come before the cast, which is undefined for values
  // outside int64. Below 1e15 a double holds whole numbers exactly: 42.0 becomes 42, while 42.5
  // and 1e15 stay doubles.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// Makes folder and its missing parents with mode 0755 (before the process's mask).
void MakeFolders(const std::string& folder) {
  std::string prefix;
  for (std::size_t at = 0; at != std::string::npos;) {
    // Cuts the path at each slash after the first character: "/host/a" gives "/host", then
    // "/host/a". The last search returns npos, which makes substr take the whole path and ends the
    // loop. An empty folder makes nothing.
    const std::size_t next = folder.find('/', at + 1);
    prefix = folder.substr(0, next);
    at = next;
    // The result is not checked because a prefix that already exists also makes mkdir fail.
    if (!prefix.empty() && prefix != "/") ::mkdir(prefix.c_str(), 0755);
  }
}

}  // namespace

ordered_json ToJSON(const Disk& disk) {
  ordered_json out = ordered_json::object();
  out["name"] = disk.Name;
  out["mount"] = disk.Mount;
  out["device"] = disk.Device;
  out["total"] = disk.Total;
  out["free"] = disk.Free;
  out["used"] = disk.Used;
  out["percent"] = FloatValue(disk.Percent);
  out["tags"] = {{"used", disk.Tags.Used}, {"free", disk.Tags.Free}, {"percent", disk.Tags.Percent}};
  return out;
}

ordered_json ToJSON(const DiskList& disks) {
  // Keeps "no list" (null) apart from a list with no disks, which prints as [].
  if (!disks) return nullptr;
  ordered_json list = ordered_json::array();
  for (const auto& disk : *disks) list.push_back(ToJSON(disk));
  return list;
}

Result<DiskList> DisksFromJSON(const json& value) {
  if (value.is_null()) return DiskList();
  if (!value.is_array()) return std::unexpected(FieldTypeError(value, "Profile.disk", "[]device.Disk"));
  std::vector<Disk> disks;
  for (const auto& item : value) {
    auto disk = ReadDisk(item);
    // One bad record fails the whole list; no partial list is returned.
    if (!disk) return std::unexpected(disk.error());
    disks.push_back(std::move(*disk));
  }
  return DiskList(std::move(disks));
}

std::shared_ptr<const Defaults> CurrentDefaults() {
  std::lock_guard lock(g_defaults_mutex);
  // Copies the pointer under the lock. The caller can then read its record without locking, and a
  // later swap does not change or free it.
  return DefaultsSlot();
}

// CurrentDefaults takes and releases the mutex before the body locks it again; std::mutex is not
// recursive, so the two holds must not overlap. Scopes must end in reverse order of creation, or a
// stale record is put back.
ScopedDefaults::ScopedDefaults(Defaults defaults) : previous_(CurrentDefaults()) {
  auto replacement = std::make_shared<const Defaults>(std::move(defaults));
  std::lock_guard lock(g_defaults_mutex);
  DefaultsSlot() = std::move(replacement);
}

ScopedDefaults::~ScopedDefaults() {
  std::lock_guard lock(g_defaults_mutex);
  DefaultsSlot() = previous_;
}

std::string DatabasePath(std::string_view mount, std::string_view file_name, bool gateway_mode) {
  const auto defaults = CurrentDefaults();
  std::string joined = gateway_mode ? std::string() : defaults->host_root;
  // Empty elements add no slash. With root "/host", mount "/mnt/d1" and file "a.db" the join gives
  // "/host//mnt/d1/orvanta_cloud_store/a.db", and the cleaning below folds the double slash.
  for (std::string_view element : {mount, std::string_view(defaults->store_folder), file_name}) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return ".";
  // Works on the text alone, without touching the disk. It can leave a trailing slash, which the
  // loop below strips, though a lone "/" stays.
  std::string cleaned = std::filesystem::path(joined).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

Result<DiskList> GetDisks() {
  namespace orvanta = corvane::pkg::orvanta;
  using internal::task::Context;
  const auto bound = Context::WithTimeout(Context::Background(), CurrentDefaults()->disk_query_bound);
  const auto reply = orvanta::Request(bound, orvanta::OriginType::originCore, "", "GET", "device/general", "");
  if (reply.error) return std::unexpected(*reply.error);
  json body;
  try {
    body = json::parse(reply.body);
  } catch (const json::exception& e) {
    // A number out of range ("1e400") is the decoder's out_of_range, not a parse_error.
    return Fail(std::string("decode device profile failed: ") + e.what());
  }
  // A reply without usable data counts as "no list", not as an error; only data that is present
  // but not an object fails below.
  if (!body.is_object() || !body.contains("data") || body["data"].is_null()) return DiskList();
  const json& profile = body["data"];
  if (!profile.is_object()) return std::unexpected(FieldTypeError(profile, "Profile", "device.Profile"));
  for (const auto& [key, value] : profile.items()) {
    // The first matching key decides, even when its value is null.
    if (SameKey(key, "disk")) return DisksFromJSON(value);
  }
  return DiskList();
}

// An unknown name or a missing list is not an error: path stays empty, no folder is made, and the
// caller has to check for it. Only the parent folders are made, not the database file.
Result<MountPath> GetMountPath(const std::string& disk_name, const std::string& file_name) {
  auto disks = GetDisks();
  if (!disks) return std::unexpected(disks.error());
  MountPath found;
  found.disks = std::move(*disks);
  if (found.disks) {
    const bool gateway = internal::util::GetCloudSetting().OrvantaGatewayMode;
    for (const auto& disk : *found.disks) {
      // There is no break, so a later match overwrites an earlier one: two disks of this name at
      // "/a" and "/b" give the path under "/b".
      if (disk.Name == disk_name) found.path = DatabasePath(disk.Mount, file_name, gateway);
    }
  }
  // A folder that cannot be made shows when the database is opened.
  if (!found.path.empty()) MakeFolders(std::filesystem::path(found.path).parent_path().string());
  return found;
}

}  // namespace voq::plugin::store::database
