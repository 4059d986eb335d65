/*
 * Holds a connection's size cap and converts a group's send-out threshold to and from JSON. The
 * readers check the kind of the whole value first, then go through its members and hand each known
 * one to a typed reader, returning the first error. Members are stored as they are read, so after
 * an error the record may be partly filled.
 */
#include "internal/messages/group/threshold_entry.h"

#include "internal/messages/tagservice/json_decode.h"

namespace voq::internal::messages::group {

using tagservice::KeyIs;

void ThresholdEntry::SetMaxSize(std::string_view connection_id) {
  // The search is a case-sensitive substring match, and "aws" wins when both words occur.
  if (connection_id.find("aws") != std::string_view::npos) {
    maxSize = 131072;
  } else if (connection_id.find("azure") != std::string_view::npos) {
    maxSize = 261120;
  } else {
    maxSize = 262144;
  }
}

std::int64_t ThresholdEntry::GetMaxSize() const {
  // Zero can stand for "never set" because SetMaxSize stores only non-zero caps.
  return maxSize == 0 ? kDefaultMaxSize : maxSize;
}

nlohmann::ordered_json ToJSON(const IdleTimer& timer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enable"] = timer.Enable;
  out["time"] = timer.Time;
  return out;
}

nlohmann::ordered_json ToJSON(const ThresholdEntry& threshold) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = threshold.Mode;
  out["size"] = threshold.Size;
  out["time"] = threshold.Time;
  out["sizeIdleTimer"] = ToJSON(threshold.SizeIdleTimer);
  return out;
}

Result<> FromJSON(const nlohmann::json& value, IdleTimer* out, const std::string& path) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(tagservice::TypeError(value, path, "group.IdleTimer"));
  // The object's keys are visited in sorted order: {"enable":true,"time":"x"} sets Enable before
  // "time" fails.
  for (const auto& [key, member] : value.items()) {
    if (KeyIs(key, "enable")) {
      auto flag = tagservice::ReadBool(member, path + ".enable");
      if (!flag) return std::unexpected(flag.error());
      out->Enable = *flag;
    } else if (KeyIs(key, "time")) {
      auto number = tagservice::ReadInt(member, path + ".time");
      if (!number) return std::unexpected(number.error());
      out->Time = *number;
    }
  }
  return {};
}

Result<> FromJSON(const nlohmann::json& value, ThresholdEntry* out, const std::string& path) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(tagservice::TypeError(value, path, "group.ThresholdEntry"));
  for (const auto& [key, member] : value.items()) {
    // null is no mode, size or time; it leaves only the idle timer as it is.
    if (KeyIs(key, "mode")) {
      auto text = tagservice::ReadString(member, path + ".mode");
      if (!text) return std::unexpected(text.error());
      out->Mode = std::move(*text);
    } else if (KeyIs(key, "size") || KeyIs(key, "time")) {
      // Both numbers share one branch; this flag picks the error path and the target member
      // together.
      const bool size = KeyIs(key, "size");
      auto number = tagservice::ReadInt(member, path + (size ? ".size" : ".time"));
      if (!number) return std::unexpected(number.error());
      (size ? out->Size : out->Time) = *number;
    } else if (KeyIs(key, "sizeIdleTimer")) {
      // The extended path lets an error deep inside name its full place, such as
      // ConfEntry.sendOutThreshold.sizeIdleTimer.enable.
      if (auto result = FromJSON(member, &out->SizeIdleTimer, path + ".sizeIdleTimer"); !result) return result;
    }
  }
  return {};
}

}  // namespace voq::internal::messages::group
