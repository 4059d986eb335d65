/*
 * Builds the log entry on the first call and returns the same one afterwards.
 */
#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::core {

const pkg::orvanta::Entry& Log() {
  static const pkg::orvanta::Entry entry = pkg::orvanta::Logger().WithField("origin", "pellix");
  return entry;
}

}  // namespace voq::corvane::pellix::core
