#pragma once
// One event of the platform's audit stream, as its "data:" lines carry it.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::internal::messages::events {

struct PlatformEvent {
  std::int64_t ID = 0;    // "id"
  std::string Category;   // "category"
  std::string Severity;   // "severity"
  std::string Event;      // "message": the event's name
  std::string Message;    // "detail": the event's description
  std::string User;       // "source": who caused it
  std::string CreatedAt;  // "createdAt": RFC 3339, a fraction of seconds allowed
};

// Decodes a JSON text with the rules of the platform's encoder: keys in any letter case, unknown
// keys skipped, null leaves a field as it is. The error names the bad field.
[[nodiscard]] Result<PlatformEvent> ParsePlatformEvent(std::string_view text);

}  // namespace voq::internal::messages::events
