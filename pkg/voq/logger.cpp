/*
 * Holds a single logger entry behind a mutex, so that concurrent first calls create it once;
 * Logger hands out a copy made while the lock is held.
 */
#include "pkg/voq/logger.h"

#include <mutex>
#include <optional>

namespace voq::pkg::voq {
namespace {

std::mutex g_mutex;
std::optional<internal::util::Entry> g_logger;

}  // namespace

internal::util::Entry Logger() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) g_logger = internal::util::LogNew().WithField("origin", "voq");
  return *g_logger;
}

void SetLoggerForTesting(internal::util::Entry entry) {
  std::lock_guard lock(g_mutex);
  g_logger = entry.WithField("origin", "voq");
}

}  // namespace voq::pkg::voq
