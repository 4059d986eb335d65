/*
 * Finds a token in a comma-separated list, ignoring case and surrounding blanks.
 */
#include "internal/web/text.h"

#include "internal/base/text.h"

namespace voq::internal::web::detail {

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view part = base::TrimSet(list.substr(0, comma), kBlanks);
    // Without another comma the list becomes empty, which ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (base::EqualFold(part, token)) return true;
  }
  return false;
}

}  // namespace voq::internal::web::detail
