#include "corvane/pellix/providers/logger.h"

#include <string>

namespace voq::corvane::pellix::providers {

Logger LoggerOr(const std::optional<Logger>& given, std::string_view origin) {
  if (given) return *given;
  // Info level whatever the platform's debug marker says, as each provider's own logger is made.
  static const pkg::orvanta::LibLogger own(false);
  return own.WithField("origin", std::string(origin));
}

}  // namespace voq::corvane::pellix::providers
