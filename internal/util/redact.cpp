/*
 * Masks secrets in text before it is shown. JSON is parsed and walked, which hides the values of
 * sensitive keys and the queries of URLs inside strings. Text that does not parse is only searched
 * for URLs.
 */
#include "internal/util/redact.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"

namespace voq::internal::util {
namespace {

// Masks the query of every URL found in free text: from the '?' after a "scheme://" up to the
// first blank, quote or closing bracket.
std::string MaskQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    auto end_of_url = [&](std::size_t at) {
      while (at < text.size()) {
        const char c = text[at];
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '}' ||
            c == ']' || c == ',')
          break;
        ++at;
      }
      return at;
    };
    const std::size_t end = end_of_url(scheme + 3);
    // Searched within the URL only, so the position counts from scheme. A fragment is masked like
    // a query.
    const auto query = text.substr(scheme, end - scheme).find_first_of("?#");
    if (query == std::string_view::npos) {
      out.append(text.substr(i, end - i));
    } else {
      out.append(text.substr(i, scheme + query + 1 - i));
      out.append(kRedacted);
    }
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

void Redact(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // The whole member is replaced, even an object or array; null stays, showing that no value
      // was set.
      if (IsSensitiveKey(key) && !member.is_null()) {
        member = std::string(kRedacted);
      } else {
        Redact(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) Redact(element);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // text refers into value, but MaskQueries returns a new string before the assignment replaces
    // it.
    if (text.find("://") != std::string::npos) value = MaskQueries(text);
  }
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  std::string folded;
  // Dropping case and punctuation makes "Private-Key" and "private_key" both match "privatekey".
  for (const char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const std::string_view word : {"password", "secret", "token", "privatekey"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  const auto query = url.find_first_of("?#");
  if (query == std::string_view::npos) return std::string(url);
  // The '?' or '#' stays, to show that something followed.
  return std::string(url.substr(0, query + 1)) + std::string(kRedacted);
}

std::string RedactJSON(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return MaskQueries(text);
  Redact(value);
  // Invalid UTF-8 is replaced here, where the default handler would throw.
  return gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace voq::internal::util
