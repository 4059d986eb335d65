#pragma once
// What MQTT 3.1.1 allows as the topic name of a PUBLISH: one character at least, no wildcard
// ("+", "#"), at most 65,535 bytes of well-formed UTF-8 without U+0000; the protocol also asks that
// control characters and Unicode non-characters be left out, and MQTT clients refuse them. A message
// whose topic breaks one of these rules can never be published, on any link.
#include <optional>
#include <string>
#include <string_view>

namespace voq::pkg::ipc {

// Why topic cannot name a published message; none when it can.
[[nodiscard]] std::optional<std::string> PublishTopicError(std::string_view topic);

}  // namespace voq::pkg::ipc
