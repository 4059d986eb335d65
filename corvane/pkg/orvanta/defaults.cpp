/*
 * Holds one process-wide defaults record as an immutable snapshot, replaced whole under a mutex.
 */
#include "corvane/pkg/orvanta/defaults.h"

#include <mutex>

namespace voq::corvane::pkg::orvanta {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Defaults>& Slot() {
  static std::shared_ptr<const Defaults> current = std::make_shared<const Defaults>();
  return current;
}

}  // namespace

std::shared_ptr<const Defaults> CurrentDefaults() {
  std::lock_guard lock(g_mutex);
  return Slot();
}

void SetDefaults(Defaults defaults) {
  auto replacement = std::make_shared<const Defaults>(std::move(defaults));
  std::lock_guard lock(g_mutex);
  Slot() = std::move(replacement);
}

// Nested scopes must end in reverse order, since each puts back the record it found, whatever was
// set in between.
ScopedDefaults::ScopedDefaults(Defaults defaults) : previous_(CurrentDefaults()) {
  SetDefaults(std::move(defaults));
}

ScopedDefaults::~ScopedDefaults() {
  std::lock_guard lock(g_mutex);
  Slot() = previous_;
}

}  // namespace voq::corvane::pkg::orvanta
