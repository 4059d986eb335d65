/*
 * Checks an id byte by byte against fixed ASCII ranges, so the locale has no say, and then
 * searches it for ".json" at any position.
 */
#include "internal/util/connection_id.h"

namespace voq::internal::util {
namespace {

bool Alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidConnectionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxConnectionIDBytes || !Alphanumeric(id.front())) return false;
  for (const char c : id) {
    if (!Alphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return id.find(".json") == std::string_view::npos;
}

}  // namespace voq::internal::util
