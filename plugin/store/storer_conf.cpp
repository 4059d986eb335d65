#include "plugin/store/storer_conf.h"

#include <limits>

#include "internal/gofmt/gofmt.h"
#include "plugin/store/database/json_fields.h"

namespace voq::plugin::store {
namespace {

using nlohmann::json;

using database::SameKey;

Error TypeError(const json& value, std::string_view field, std::string_view type) {
  const std::string where = "StorerConfEntry." + std::string(field);
  if (value.is_null()) {
    return internal::gofmt::Errorf("json: cannot unmarshal null into Go struct field %s of type %s", where, type);
  }
  return database::FieldTypeError(value, where, type);
}

Result<std::int64_t> ReadInt(const json& value, std::string_view field) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::unexpected(TypeError(value, field, "int"));
}

}  // namespace

Result<> CheckStorerConf(const StorerConfEntry& conf) {
  // The engine drops rows until the database fits the cap: a cap below one unit drops every row
  // it holds, at once. A disabled setting runs no engine, and a body that leaves the cap out
  // (disabling the store) reads it as 0.
  if (conf.DesiredDiskCacheSizeMB < 0) {
    return Fail(internal::gofmt::Sprintf("invalid desiredDiskCacheSizeMB:%d, a size cannot be negative",
                                         conf.DesiredDiskCacheSizeMB));
  }
  if (conf.Enable && conf.DesiredDiskCacheSizeMB == 0) {
    return Fail("invalid desiredDiskCacheSizeMB:0, an enabled store needs 1 or more");
  }
  if (conf.SendDelayMillsecond && *conf.SendDelayMillsecond < 0) {
    return Fail(internal::gofmt::Sprintf("invalid sendDelayMillsecond:%d, a delay cannot be negative",
                                         *conf.SendDelayMillsecond));
  }
  // timeToLiveSec: 0 or below means no expiry.
  return {};
}

StorerConfEntry DefaultStorerConf() {
  StorerConfEntry conf;
  conf.DesiredDiskCacheSizeMB = 10;
  conf.TimeToLiveSec = 7200;
  conf.DropBehavior = "oldest";
  conf.Disks = std::vector<database::Disk>{};
  return conf;
}

nlohmann::ordered_json ToJSON(const StorerConfEntry& conf, const std::string& connection_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!connection_id.empty()) out["connectionID"] = connection_id;
  out["enable"] = conf.Enable;
  out["targetDiskName"] = conf.TargetDiskName;
  out["desiredDiskCacheSizeMB"] = conf.DesiredDiskCacheSizeMB;
  out["timeToLiveSec"] = conf.TimeToLiveSec;
  out["dropBehavior"] = conf.DropBehavior;
  out["disks"] = database::ToJSON(conf.Disks);
  if (conf.SendDelayMillsecond) out["sendDelayMillsecond"] = *conf.SendDelayMillsecond;
  return out;
}

Result<StorerConfEntry> StorerConfFromJSON(const json& value, StorerConfEntry base) {
  if (value.is_null()) return base;
  if (!value.is_object()) {
    return std::unexpected(database::ValueTypeError(value, "store.StorerConfEntry"));
  }
  for (const auto& [key, item] : value.items()) {
    // null empties the list and the optional value. For a switch, a number or a text it is no value
    // at all: refused as a value of the wrong type, where reading it as false or 0 would switch the
    // store off (and remove its database) for a request that never said so.
    if (item.is_null()) {
      if (SameKey(key, "disks")) {
        base.Disks.reset();
        continue;
      }
      if (SameKey(key, "sendDelayMillsecond")) {
        base.SendDelayMillsecond.reset();
        continue;
      }
    }
    if (SameKey(key, "enable")) {
      if (!item.is_boolean()) return std::unexpected(TypeError(item, "enable", "bool"));
      base.Enable = item.get<bool>();
    } else if (SameKey(key, "targetDiskName")) {
      if (!item.is_string()) return std::unexpected(TypeError(item, "targetDiskName", "string"));
      base.TargetDiskName = item.get<std::string>();
    } else if (SameKey(key, "desiredDiskCacheSizeMB")) {
      auto number = ReadInt(item, "desiredDiskCacheSizeMB");
      if (!number) return std::unexpected(number.error());
      base.DesiredDiskCacheSizeMB = *number;
    } else if (SameKey(key, "timeToLiveSec")) {
      auto number = ReadInt(item, "timeToLiveSec");
      if (!number) return std::unexpected(number.error());
      base.TimeToLiveSec = *number;
    } else if (SameKey(key, "dropBehavior")) {
      if (!item.is_string()) return std::unexpected(TypeError(item, "dropBehavior", "string"));
      base.DropBehavior = item.get<std::string>();
    } else if (SameKey(key, "disks")) {
      auto disks = database::DisksFromJSON(item);
      if (!disks) return std::unexpected(disks.error());
      base.Disks = std::move(*disks);
    } else if (SameKey(key, "sendDelayMillsecond")) {
      auto number = ReadInt(item, "sendDelayMillsecond");
      if (!number) return std::unexpected(number.error());
      base.SendDelayMillsecond = *number;
    }
  }
  return base;
}

namespace {

Result<StorerConfEntry> DecodeStorerConf(std::string_view text, StorerConfEntry base) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  // The decoder skips a byte-order mark and stops at a NUL as at the end of the text, so it would
  // take a value that is not all of the text: such text is no setting.
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("invalid character '\u00ef' looking for beginning of value");
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = DecodeStorerConf(text.substr(0, nul), base);
    if (!before) return before;
    return Fail("invalid character '\\x00' after top-level value");
  }
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    // Every error of the decoder, a number out of range ("1e400") included, in the library's text
    // without its "[json.exception...]" tag.
    std::string what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    return Fail(what);
  }
  return StorerConfFromJSON(value, std::move(base));
}

}  // namespace

Result<StorerConfEntry> ParseStorerConf(std::string_view text, StorerConfEntry base) {
  auto conf = DecodeStorerConf(text, std::move(base));
  if (!conf) return conf;
  if (auto checked = CheckStorerConf(*conf); !checked) return std::unexpected(checked.error());
  return conf;
}

}  // namespace voq::plugin::store
