#pragma once
// The platform paths that the pass-through never calls: the built-in blacklist, the canonical form
// in which a requested path is judged, and the check itself.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "plugin/apiv1/entry.h"

namespace voq::plugin::apiv1 {

inline constexpr std::string_view kNotAllowed = "request is not allowed";

// The built-in blacklist: {"blackList": [...]}, 11 entries; an entry without a method stands for
// every method.
extern const std::string_view kDefaultBlackList;

struct conf {
  std::vector<APIv1Entry> BlackList;
};

// Decodes a text of the form of kDefaultBlackList.
[[nodiscard]] Result<conf> DecodeConf(std::string_view text);

// The path as the platform will see it: the part before the first "?", percent-decoded, with a
// leading "/", runs of "/" as one, "." segments dropped, each ".." dropping the segment before it,
// and no trailing "/" ("/" for the root). A broken escape, or a ".." with nothing left to drop (it
// would leave the API's base), is refused with "request is not allowed".
[[nodiscard]] Result<std::string> CanonicalPath(std::string_view path);

// What the pass-through sends for a requested path: its segments, each decoded on its own and
// escaped again (an escaped "/" stays inside its segment), with runs of "/" as one and dot segments
// resolved, then the original query ("?" and what follows it) unchanged. Refused as CanonicalPath
// refuses.
[[nodiscard]] Result<std::string> RequestTarget(std::string_view path);

// "request is not allowed" when the method and the path match an entry: the same number of
// "/"-separated segments, each equal or the entry's "*", and the entry's method empty or equal. The
// path is judged in its canonical form and in the form that RequestTarget sends. Names and methods
// compare exactly; the headers take no part.
[[nodiscard]] Result<> checkBlackList(const std::vector<APIv1Entry>& blacklist, std::string_view path,
                                      std::string_view method,
                                      const std::vector<std::map<std::string, std::string>>& headers);

}  // namespace voq::plugin::apiv1
