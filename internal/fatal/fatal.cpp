/*
 * Flushes registered loggers, then all stdio streams, before ending, because _Exit need not write
 * buffered output.
 */
#include "internal/fatal/fatal.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace voq::internal::fatal {

void Exit(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace voq::internal::fatal
