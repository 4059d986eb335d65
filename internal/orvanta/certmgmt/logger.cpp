/*
 * Keeps one process-wide log entry behind a mutex: the first Logger call builds it unless a test
 * has stored its own before, and callers get a copy.
 */
#include "internal/orvanta/certmgmt/logger.h"

#include <mutex>
#include <optional>

namespace voq::internal::orvanta::certmgmt {
namespace {

std::mutex g_mutex;
std::optional<util::Entry> g_logger;

}  // namespace

util::Entry Logger() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) g_logger = util::LogNew().WithField("origin", "certificate mgmt");
  return *g_logger;
}

void SetLoggerForTesting(util::Entry entry) {
  std::lock_guard lock(g_mutex);
  g_logger = entry.WithField("origin", "certificate mgmt");
}

}  // namespace voq::internal::orvanta::certmgmt
