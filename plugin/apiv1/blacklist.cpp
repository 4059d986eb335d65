#include "plugin/apiv1/blacklist.h"

#include "corvane/pkg/share/utils/json.h"
#include "internal/util/path_escape.h"
#include "internal/web/web.h"

namespace voq::plugin::apiv1 {
namespace {

// How an escaped "/" ("%2F") in a requested path is read. Decoded with the whole path, it separates
// segments, as a router that decodes before it routes reads it; sent, it stays inside its segment.
enum class EscapedSlash { kSeparates, kStaysInSegment };

// The decoded segments of a path after its leading "/", dot segments resolved; none for the root.
Result<std::vector<std::string>> Segments(std::string_view path, EscapedSlash slash) {
  std::string_view rest = path.substr(0, path.find('?'));
  std::optional<std::string> whole;
  if (slash == EscapedSlash::kSeparates) {
    whole = internal::web::PathUnescape(rest);
    if (!whole) return Fail(std::string(kNotAllowed));
    rest = *whole;
  }
  std::vector<std::string> segments;
  while (!rest.empty()) {
    const auto end = rest.find('/');
    std::optional<std::string> segment(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (slash == EscapedSlash::kStaysInSegment) segment = internal::web::PathUnescape(*segment);
    if (!segment) return Fail(std::string(kNotAllowed));
    if (segment->empty() || *segment == ".") continue;
    if (*segment == "..") {
      if (segments.empty()) return Fail(std::string(kNotAllowed));
      segments.pop_back();
      continue;
    }
    segments.push_back(std::move(*segment));
  }
  return segments;
}

std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// An entry's path matches when it has as many "/"-separated segments as the request, each equal or "*".
bool Matches(std::string_view entry_path, const std::vector<std::string>& segments) {
  // The request's path as text would begin with "/" and be "/" alone for the root.
  std::vector<std::string_view> have{""};
  if (segments.empty()) have.emplace_back("");
  for (const auto& segment : segments) have.emplace_back(segment);
  const auto want = Split(entry_path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return true;
}

}  // namespace

const std::string_view kDefaultBlackList = R"({
  "blackList": [
    {"path": "/auth"},
    {"path": "/devicedb"},
    {"path": "/modbusmaster-tcp/import"},
    {"path": "/modbusmaster-tcp/export"},
    {"path": "/tags/monitor/enable"},
    {"path": "/pellix/enable"},
    {"path": "/pellix/disable"},
    {"path": "/device/route"},
    {"path": "/azure-iotedge", "method": "POST"},
    {"path": "/azure-iotedge/modules/*", "method": "POST"},
    {"path": "/azure-iotedge/certificate", "method": "POST"}
  ]
})";

Result<conf> DecodeConf(std::string_view text) {
  auto decoded = corvane::pkg::share::utils::DecodeJSON(text);
  if (!decoded) return std::unexpected(decoded.error());
  conf result;
  if (decoded->is_null()) return result;
  if (!decoded->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(corvane::pkg::share::utils::KindName(*decoded)) +
                " into Go value of type apiv1.conf");
  }
  for (const auto& [key, list] : decoded->items()) {
    if (key != "blackList" || list.is_null()) continue;
    if (!list.is_array()) {
      return Fail("json: cannot unmarshal " + std::string(corvane::pkg::share::utils::KindName(list)) +
                  " into Go struct field conf.blackList of type []apiv1.APIv1Entry");
    }
    for (const auto& item : list) {
      if (auto read = DecodeEntry(item, result.BlackList.emplace_back()); !read) return std::unexpected(read.error());
    }
  }
  return result;
}

Result<std::string> CanonicalPath(std::string_view path) {
  auto segments = Segments(path, EscapedSlash::kSeparates);
  if (!segments) return std::unexpected(segments.error());
  if (segments->empty()) return std::string("/");
  std::string canonical;
  for (const auto& segment : *segments) canonical += "/" + segment;
  return canonical;
}

Result<std::string> RequestTarget(std::string_view path) {
  // The canonical form must exist too: a path that climbs above the API's base in either reading
  // is never sent.
  if (auto canonical = Segments(path, EscapedSlash::kSeparates); !canonical) return std::unexpected(canonical.error());
  auto segments = Segments(path, EscapedSlash::kStaysInSegment);
  if (!segments) return std::unexpected(segments.error());
  std::string target;
  for (const auto& segment : *segments) target += "/" + internal::util::EscapeSegment(segment);
  if (target.empty()) target = "/";
  if (const auto question = path.find('?'); question != std::string_view::npos) target += path.substr(question);
  return target;
}

Result<> checkBlackList(const std::vector<APIv1Entry>& blacklist, std::string_view path, std::string_view method,
                        const std::vector<std::map<std::string, std::string>>&) {
  // Judged in the canonical form, and in the form that is sent, where an escaped "/" stays inside its
  // segment: a router that does not decode it before routing must not reach an entry either.
  const auto canonical = Segments(path, EscapedSlash::kSeparates);
  if (!canonical) return std::unexpected(canonical.error());
  const auto sent = Segments(path, EscapedSlash::kStaysInSegment);
  if (!sent) return std::unexpected(sent.error());
  for (const auto& entry : blacklist) {
    if ((Matches(entry.Path, *canonical) || Matches(entry.Path, *sent)) &&
        (entry.Method.empty() || entry.Method == method)) {
      return Fail(std::string(kNotAllowed));
    }
  }
  return {};
}

}  // namespace voq::plugin::apiv1
