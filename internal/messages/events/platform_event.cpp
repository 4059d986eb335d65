/*
 * Decodes one audit event in a single pass over the object's members, matching each key against a
 * table that pairs JSON names with fields of the result. The first member of a wrong type fails
 * the whole event.
 */
#include "internal/messages/events/platform_event.h"

#include <nlohmann/json.hpp>

#include "internal/messages/tagservice/json_decode.h"

namespace voq::internal::messages::events {
namespace {

namespace tagservice = internal::messages::tagservice;

}  // namespace

Result<PlatformEvent> ParsePlatformEvent(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return Fail("invalid JSON text");
  PlatformEvent event;
  // The text "null" is accepted and gives an event with default fields.
  if (value.is_null()) return event;
  if (!value.is_object()) return std::unexpected(tagservice::TypeError(value, "PlatformEvent", "events.PlatformEvent"));
  struct StringField {
    const char* key;
    std::string* field;
  };
  const StringField strings[] = {
      {"category", &event.Category}, {"severity", &event.Severity}, {"message", &event.Event},
      {"detail", &event.Message},    {"source", &event.User},       {"createdAt", &event.CreatedAt},
  };
  // Members come in sorted key order, so with both "SOURCE" and "source" present the lower-case
  // one is read last and wins.
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    if (tagservice::KeyIs(key, "id")) {
      auto id = tagservice::ReadInt(member, "PlatformEvent.id");
      if (!id) return std::unexpected(id.error());
      event.ID = *id;
      continue;
    }
    for (const auto& [name, field] : strings) {
      if (!tagservice::KeyIs(key, name)) continue;
      auto read = tagservice::ReadString(member, std::string("PlatformEvent.") + name);
      if (!read) return std::unexpected(read.error());
      *field = std::move(*read);
      // A key fills at most one field.
      break;
    }
  }
  return event;
}

}  // namespace voq::internal::messages::events
