/*
 * Turns a status code into its text by using the code as an index into a fixed table, so the order
 * of the entries is the mapping.
 */
#include "connections/cloud/errors.h"

#include <array>

namespace voq::connections::cloud {

std::optional<Error> GetError(std::int64_t code) {
  // The codes are shared with connection libraries of other clouds; this system reports 0 to 2.
  static constexpr std::array<const char*, 20> kTexts = {
      nullptr,
      "failed",
      "locked",
      "no auth",
      "auth failed",
      "register failed",
      "register bad response",
      "register renew cert success",
      "register renew cert failed",
      "register not supported",
      "register cannot open file",
      "register cannot write file",
      "connect cannot create session",
      "connect cannot set TLS version",
      "connect cannot set TLS cert",
      "connect cannot init aws",
      "connect cannot init azure",
      "connect not enough space",
      "connect cannot read cert",
      "request reinit",
  };
  // Zero must leave here, because its slot holds a null pointer that cannot become a text.
  if (code == 0) return std::nullopt;
  // Both bounds are checked before the cast to an unsigned index: -1 and 20 get the fallback text,
  // while 19 still reads the last entry.
  if (code < 0 || code >= static_cast<std::int64_t>(kTexts.size())) return Error("unknown error code");
  return Error(kTexts[static_cast<std::size_t>(code)]);
}

}  // namespace voq::connections::cloud
