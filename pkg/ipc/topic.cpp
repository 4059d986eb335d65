/*
 * Walks the topic once, one code point at a time, and returns a text for the first rule broken, or
 * nothing once the end is reached. The decoder moves the offset only past a well-formed sequence,
 * so the walk keeps each start itself to name that byte in the error.
 */
#include "pkg/ipc/topic.h"

#include <cstdint>

namespace voq::pkg::ipc {
namespace {

// The length prefix of an MQTT string is two bytes.
constexpr std::size_t kMostTopicBytes = 65535;

// Decodes the code point at text[at]; none for an ill-formed sequence (a stray continuation byte,
// a cut sequence, an overlong form, a surrogate, past U+10FFFF).
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t point = 0;
  // The smallest code point that needs this length; a smaller result is an overlong form, as C0
  // 80, which decodes to 0.
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which would otherwise read past the end of a cut sequence.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  at += length;
  return point;
}

bool IsControl(char32_t point) {
  return point <= 0x1F || (point >= 0x7F && point <= 0x9F);
}

bool IsNonCharacter(char32_t point) {
  // The mask drops the lowest bit, so 0x1FFFE and 0x1FFFF both match, as does the last pair of
  // each plane.
  return (point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::optional<std::string> PublishTopicError(std::string_view topic) {
  if (topic.empty()) return "Topic is empty";
  if (topic.size() > kMostTopicBytes) {
    return "Topic is " + std::to_string(topic.size()) + " bytes long, more than MQTT's 65535";
  }
  for (std::size_t at = 0; at < topic.size();) {
    const std::size_t start = at;
    const auto point = NextCodePoint(topic, at);
    if (!point) return "Topic is not well-formed UTF-8 at byte " + std::to_string(start);
    if (*point == U'+' || *point == U'#') return "Topic holds the wildcard '" + std::string(1, static_cast<char>(*point)) + "'";
    // Tested before IsControl, which covers 0 too, so that U+0000 gets its own text.
    if (*point == 0) return "Topic holds U+0000 at byte " + std::to_string(start);
    if (IsControl(*point)) return "Topic holds a control character at byte " + std::to_string(start);
    if (IsNonCharacter(*point)) return "Topic holds a Unicode non-character at byte " + std::to_string(start);
  }
  return std::nullopt;
}

}  // namespace voq::pkg::ipc
