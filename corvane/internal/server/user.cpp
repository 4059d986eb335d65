/*
 * Works out who sent a request, and from which address, out of its headers. The account store is
 * asked only when both name headers are empty and the id parses. The Call overloads pass on the
 * call's request, so both forms follow the same rules.
 */
#include "corvane/internal/server/user.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/sysman/users/user.h"

namespace voq::corvane::internal::server {
namespace {

constexpr const char* kSystem = "System";

// A decimal integer with an optional sign and nothing else around it.
std::optional<std::int64_t> ParseID(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed by hand; without the second check
  // "+-5" would pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Parsing stops at the first non-digit: "12x" yields 12 with end at the x, and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

std::string GetUserName(const ::voq::internal::web::Request& request) {
  if (std::string name = request.header("X-Auth-Servicename"); !name.empty()) return name;
  if (std::string name = request.header("X-Auth-Username"); !name.empty()) return name;
  const auto id = ParseID(request.header("X-Auth-Uid"));
  if (!id) return kSystem;
  sysman::users::User user;
  user.ID = *id;
  auto name = user.GetNameByID();
  if (!name || name->empty()) return kSystem;
  return std::move(*name);
}

std::string GetUserName(const ::voq::internal::web::Call& call) {
  return GetUserName(call.request());
}

std::string GetUserOrigin(const ::voq::internal::web::Request& request) {
  return request.header("X-Real-IP");
}

std::string GetUserOrigin(const ::voq::internal::web::Call& call) {
  return GetUserOrigin(call.request());
}

}  // namespace voq::corvane::internal::server
