/*
 * Reads and writes PEM text by hand, working on views of the input. The lenient and the strict
 * reader share one block decoder, which takes the type line, headers, end line and base64 body in
 * turn and moves the caller's view past the block only on success. The lenient reader searches for
 * the next begin line and resumes after a failure; the strict one gives up at the first thing that
 * is not a block.
 */
#include "pkg/voq/cert/pem.h"

#include <array>
#include <cstdint>

#include "internal/base/text.h"

namespace voq::pkg::voq::cert {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The blanks around a block's lines and inside its base64 body.
constexpr std::string_view kBlanks = " \t\r\n";

bool IsSpace(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

using internal::base::TrimSet;

// Splits off the first line (without its line feed; a trailing carriage return stays with it).
std::string_view NextLine(std::string_view& text) {
  // Without a line feed the whole remainder is the line and text becomes empty, which is what ends
  // the loops that call this.
  auto eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  return line;
}

// Strict standard base64 (padding required), whitespace ignored.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Built once, on the first call; -1 marks bytes outside the alphabet, and 256 entries cover
  // every unsigned char index.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = int(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) clean.push_back(c);
  }
  // Groups of four must be complete: "TWE" is refused where "TWE=" passes. Empty input passes and
  // yields no bytes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        values[j] = 0;
        ++padding;
        continue;
      }
      // Refuses a character that follows padding, as in "TW=E".
      if (padding > 0) return std::nullopt;
      values[j] = table[static_cast<unsigned char>(c)];
      if (values[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWE=" gives 19, 22, 4 and 0, so 0x4D6100; its one padding
    // sign drops the last byte, leaving "Ma".
    std::uint32_t group = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                          (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
    out.push_back(char((group >> 16) & 0xff));
    if (padding < 2) out.push_back(char((group >> 8) & 0xff));
    if (padding < 1) out.push_back(char(group & 0xff));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(kBase64Alphabet[(group >> 6) & 63]);
    out.push_back(kBase64Alphabet[group & 63]);
  }
  // One byte left gives two characters and "==", two give three and "=". "M" becomes 0x4D0000,
  // indexes 19 and 16, so "TQ==".
  if (std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) group |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64Alphabet[(group >> 18) & 63]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Position of the next "-----BEGIN " that starts a line, from `from` on.
std::size_t FindBegin(std::string_view text, std::size_t from) {
  while (true) {
    auto at = text.find(kBegin, from);
    if (at == std::string_view::npos || at == 0 || text[at - 1] == '\n') return at;
    from = at + 1;
  }
}

// Decodes the block whose BEGIN line starts at `text`; none when it is malformed.
std::optional<PemBlock> DecodeAt(std::string_view text, std::string_view* rest) {
  std::string_view after = text.substr(kBegin.size());
  std::string_view type_line = TrimSet(NextLine(after), kBlanks);
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.Type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Header lines ("Key: Value") come first; a blank line may separate them from the body.
  std::string_view body = after;
  // A colon is not in the base64 alphabet, so the first line without one ends the headers. probe
  // looks ahead, and body follows only once the line is taken as a header.
  while (!body.empty()) {
    std::string_view probe = body;
    std::string_view line = NextLine(probe);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.Headers.emplace_back(std::string(TrimSet(line.substr(0, colon), kBlanks)),
                               std::string(TrimSet(line.substr(colon + 1), kBlanks)));
    body = probe;
  }
  if (!block.Headers.empty()) {
    std::string_view probe = body;
    if (TrimSet(NextLine(probe), kBlanks).empty()) body = probe;
  }

  // The END line must name the same type.
  std::size_t end_at = 0;
  // A body that opens with the end line is an empty block. Otherwise the end marker must follow a
  // line feed, and end_at is moved from that line feed to the dashes.
  if (body.starts_with(kEnd)) {
    end_at = 0;
  } else {
    end_at = body.find(std::string("\n").append(kEnd));
    if (end_at == std::string_view::npos) return std::nullopt;
    end_at += 1;
  }
  std::string_view end_tail = body.substr(end_at + kEnd.size());
  std::string_view end_line = NextLine(end_tail);
  // Only the first end line counts: a block begun as one type and ended as another is malformed as
  // a whole.
  if (TrimSet(end_line, kBlanks) != block.Type + std::string(kDashes)) return std::nullopt;

  auto bytes = DecodeBase64(body.substr(0, end_at));
  if (!bytes) return std::nullopt;
  block.Bytes = std::move(*bytes);
  // Written last, so a failed decode leaves the caller's view alone. text came by value, so rest
  // may point to the very view it was taken from.
  if (rest != nullptr) *rest = end_tail;
  return block;
}

}  // namespace

std::optional<std::string> PemBlock::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  std::size_t from = 0;
  while (true) {
    auto at = FindBegin(text, from);
    if (at == std::string_view::npos) break;
    if (auto block = DecodeAt(text.substr(at), rest)) return block;
    // Resuming just past the failed begin marker, not past the block, lets a good block that
    // starts inside a damaged one still be found.
    from = at + kBegin.size();
  }
  if (rest != nullptr) *rest = text;
  return std::nullopt;
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  while (auto block = DecodePem(text, &text)) blocks.push_back(std::move(*block));
  return blocks;
}

std::optional<std::vector<PemBlock>> DecodeOnlyPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  while (true) {
    const auto start = text.find_first_not_of(kBlanks);
    // Empty or all-blank text also ends here and gives an empty list, not none, so a caller that
    // needs a block must check for one itself.
    if (start == std::string_view::npos) return blocks;
    text.remove_prefix(start);
    if (!text.starts_with(kBegin)) return std::nullopt;
    auto block = DecodeAt(text, &text);
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
}

std::string EncodePem(const PemBlock& block) {
  std::string out;
  out.append(kBegin).append(block.Type).append(kDashes).push_back('\n');
  for (const auto& [key, value] : block.Headers) out.append(key).append(": ").append(value).push_back('\n');
  // DecodeAt skips this blank line again, but only when it has read headers.
  if (!block.Headers.empty()) out.push_back('\n');
  std::string body = EncodeBase64(block.Bytes);
  // 48 bytes encode to 64 characters, one line; 49 give 68, so lines of 64 and 4. An empty body
  // writes no line, which DecodeAt accepts.
  for (std::size_t i = 0; i < body.size(); i += 64) out.append(body.substr(i, 64)).push_back('\n');
  out.append(kEnd).append(block.Type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace voq::pkg::voq::cert
