/*
 * Converts group configurations between JSON and ConfEntry or V1ConfEntry, which adds a connection
 * ID. Reading goes through ReadObject, which gives each member to ReadMember and handles the
 * connection ID itself when the caller passes a place for it. Errors carry the record's and the
 * field's name. Writing emits a fixed member order and leaves out optional members that are not
 * set.
 */
#include "internal/messages/group/conf_entry.h"

#include "internal/messages/tagservice/json_decode.h"
#include "pkg/ipc/json.h"

namespace voq::internal::messages::group {
namespace {

using tagservice::KeyIs;

// Reads one member of a ConfEntry; false when key names none of its fields.
Result<bool> ReadMember(const std::string& key, const nlohmann::json& member, ConfEntry* out,
                        const std::string& record) {
  auto field = [&](const char* name) { return record + "." + name; };
  // This reader and the two after it store into the target only after a successful read, so a
  // refused member leaves the old value. They return true to tell that the key was taken.
  auto text = [&](const char* name, std::string* target) -> Result<bool> {
    auto value = tagservice::ReadString(member, field(name));
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
    return true;
  };
  auto integer = [&](const char* name, std::int64_t* target, const char* type) -> Result<bool> {
    auto value = tagservice::ReadInt(member, field(name), type);
    if (!value) return std::unexpected(value.error());
    *target = *value;
    return true;
  };
  auto flag = [&](const char* name, bool* target) -> Result<bool> {
    auto value = tagservice::ReadBool(member, field(name));
    if (!value) return std::unexpected(value.error());
    *target = *value;
    return true;
  };

  // Optional members: null makes them absent again.
  if (KeyIs(key, "sendFirstRecordImmediately")) {
    if (member.is_null()) {
      out->SendFirst.reset();
      return true;
    }
    // Read into a plain local first because the field is optional; it becomes set only when the
    // read succeeds.
    bool value = false;
    if (auto read = flag("sendFirstRecordImmediately", &value); !read) return read;
    out->SendFirst = value;
    return true;
  }
  if (KeyIs(key, "formatMode") || KeyIs(key, "sendOutFormat")) {
    // Two keys share this branch, so the key is tested again to pick the field and the name used
    // in errors.
    const bool format_mode = KeyIs(key, "formatMode");
    auto& target = format_mode ? out->FormatMode : out->SendOutFormat;
    if (member.is_null()) {
      target.reset();
      return true;
    }
    std::string value;
    if (auto read = text(format_mode ? "formatMode" : "sendOutFormat", &value); !read) return read;
    target = std::move(value);
    return true;
  }
  // null leaves the lists, the selection and the threshold as they are. A text, a number or a
  // switch it does not give: it is refused below as a value of another type, where reading it as
  // empty, 0 or false would store a group nobody asked for. The group's check answers a null
  // "enable" as it answers a missing one.
  if (member.is_null() &&
      (KeyIs(key, "properties") || KeyIs(key, "tags") || KeyIs(key, "sendOutThreshold") || KeyIs(key, "enable"))) {
    return true;
  }

  if (KeyIs(key, "id")) return integer("id", &out->ID, "int64");
  if (KeyIs(key, "description")) return text("description", &out->Description);
  if (KeyIs(key, "outputTopic")) return text("outputTopic", &out->Topic);
  if (KeyIs(key, "properties")) {
    if (!member.is_array()) {
      return std::unexpected(tagservice::TypeError(member, field("properties"), "[]ipc.MessageProperty"));
    }
    // Collected in a local list, so a bad element leaves the entry's old properties untouched. On
    // success the new list replaces the old one and is not appended to it.
    std::vector<pkg::ipc::MessageProperty> properties;
    for (const auto& element : member) {
      pkg::ipc::MessageProperty property;
      // A null element is let through here and handed to the property's own reader.
      if (!element.is_null() && !element.is_object()) {
        return std::unexpected(tagservice::TypeError(element, field("properties"), "ipc.MessageProperty"));
      }
      if (auto read = pkg::ipc::FromJSON(element, &property); !read) return std::unexpected(read.error());
      properties.push_back(std::move(property));
    }
    out->Properties = std::move(properties);
    return true;
  }
  if (KeyIs(key, "tags")) {
    auto tags = tagservice::TagEntryFromJSON(member, field("tags"));
    if (!tags) return std::unexpected(tags.error());
    out->Tags = std::move(*tags);
    return true;
  }
  if (KeyIs(key, "sendOutThreshold")) {
    // Unlike the properties and the tags, the threshold is read straight into the entry, with no
    // local in between.
    if (auto read = FromJSON(member, &out->Threshold, field("sendOutThreshold")); !read) {
      return std::unexpected(read.error());
    }
    return true;
  }
  if (KeyIs(key, "minPublishInterval")) return integer("minPublishInterval", &out->MinPublishInterval, "int");
  if (KeyIs(key, "samplingMode")) return text("samplingMode", &out->SamplingMode);
  if (KeyIs(key, "customSamplingRate")) return flag("customSamplingRate", &out->CustomSamplingRate);
  if (KeyIs(key, "pollingInterval")) return integer("pollingInterval", &out->Interval, "int");
  if (KeyIs(key, "onChange")) return flag("onChange", &out->OnChange);
  if (KeyIs(key, "enable")) return flag("enable", &out->Enable);
  if (KeyIs(key, "format")) return text("format", &out->Format);
  // An unknown key is no error: ReadObject either takes it as the connection ID or skips it.
  return false;
}

// Fills out member by member and stops at the first error. Members read before it stay stored, so
// after a failure the caller must not use out as a complete entry. A null value succeeds and
// changes nothing.
Result<> ReadObject(const nlohmann::json& value, ConfEntry* out, std::string* connection_id, const char* record) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return std::unexpected(tagservice::TypeError(value, record, std::string("group.") + record));
  }
  for (const auto& [key, member] : value.items()) {
    auto read = ReadMember(key, member, out, record);
    if (!read) return std::unexpected(read.error());
    // Reached with false only for keys ReadMember does not know. Without a connection_id target,
    // as for a plain ConfEntry, "connectionID" is skipped like any unknown key; a null one keeps
    // the old ID.
    if (*read || connection_id == nullptr || !KeyIs(key, "connectionID") || member.is_null()) continue;
    auto text = tagservice::ReadString(member, std::string(record) + ".connectionID");
    if (!text) return std::unexpected(text.error());
    *connection_id = std::move(*text);
  }
  return {};
}

}  // namespace

// An ordered_json keeps insertion order, so the order of these statements is the order of the
// members in the output; moving one changes the text.
nlohmann::ordered_json ToJSON(const ConfEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.ID;
  out["description"] = entry.Description;
  out["outputTopic"] = entry.Topic;
  nlohmann::ordered_json properties = nlohmann::ordered_json::array();
  for (const auto& property : entry.Properties) properties.push_back(pkg::ipc::ToJSON(property));
  out["properties"] = std::move(properties);
  out["tags"] = tagservice::ToJSON(entry.Tags);
  out["sendOutThreshold"] = ToJSON(entry.Threshold);
  out["minPublishInterval"] = entry.MinPublishInterval;
  out["samplingMode"] = entry.SamplingMode;
  out["customSamplingRate"] = entry.CustomSamplingRate;
  out["pollingInterval"] = entry.Interval;
  out["onChange"] = entry.OnChange;
  out["enable"] = entry.Enable;
  // Written only when set, as are the two formats below, so that a reader can tell an absent
  // member from false or an empty text.
  if (entry.SendFirst) out["sendFirstRecordImmediately"] = *entry.SendFirst;
  if (entry.FormatMode) out["formatMode"] = *entry.FormatMode;
  out["format"] = entry.Format;
  if (entry.SendOutFormat) out["sendOutFormat"] = *entry.SendOutFormat;
  return out;
}

nlohmann::ordered_json ToJSON(const V1ConfEntry& entry) {
  // The cast selects the overload for the base type; without it this function would call itself
  // without end.
  nlohmann::ordered_json out = ToJSON(static_cast<const ConfEntry&>(entry));
  out["connectionID"] = entry.ConnectionID;
  return out;
}

Result<> FromJSON(const nlohmann::json& value, ConfEntry* out) {
  // No place for a connection ID is passed, so that key is ignored here.
  return ReadObject(value, out, nullptr, "ConfEntry");
}

Result<> FromJSON(const nlohmann::json& value, V1ConfEntry* out) {
  // The shared fields go through the base part of out, and the connection ID through its own
  // pointer.
  return ReadObject(value, out, &out->ConnectionID, "V1ConfEntry");
}

// The text "null" gives a default entry. On an error the partly filled local entry is discarded,
// so the caller gets either a complete result or the error.
Result<ConfEntry> ParseConfEntry(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // Tells missing input from malformed input: "" or " \n" reports the unexpected end, while "{"
    // reports invalid text although it is cut short too.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON text");
  }
  ConfEntry entry;
  if (auto read = FromJSON(value, &entry); !read) return std::unexpected(read.error());
  return entry;
}

}  // namespace voq::internal::messages::group
