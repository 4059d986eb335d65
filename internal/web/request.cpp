/*
 * Decodes percent escapes and gives a request access to its headers and query parameters. Headers
 * are a plain list searched without regard to case, where the first match wins. The query is
 * parsed anew from raw_query on each call, and query() builds on query_pairs().
 */
#include "internal/base/text.h"
#include "internal/web/web.h"

namespace voq::internal::web {
namespace {

using base::HexValue;

// One broken escape fails the whole text. With plus_is_blank, "a%20b+c" gives "a b c"; without it
// the '+' stays.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
      // an 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, true);
}
std::optional<std::string> PathUnescape(std::string_view text) {
  return Unescape(text, false);
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Request::has_header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (EqualFold(entry.first, name)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const {
  // Pairs with a broken escape are skipped, the way Go's query parser drops them.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", and parts with a raw ';' are dropped; an escaped "%3B"
    // passes.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const auto eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::optional<std::string> Request::query(std::string_view name) const {
  // The first pair with the name wins, and a name without '=' gives an empty string rather than
  // nullopt.
  for (auto& [key, value] : query_pairs()) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

void Request::set_header(std::string_view name, std::string value) {
  // Removing every match first leaves exactly one entry, now last in the list.
  del_header(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Request::del_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& entry) { return EqualFold(entry.first, name); });
}

}  // namespace voq::internal::web
