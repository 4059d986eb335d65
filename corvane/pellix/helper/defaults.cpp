/*
 * Holds one process-wide record behind a mutex; setting it swaps a shared pointer, so a snapshot
 * taken earlier stays unchanged and alive.
 */
#include "corvane/pellix/helper/defaults.h"

#include <mutex>

namespace voq::corvane::pellix::helper {
namespace {

std::mutex g_mutex;
std::shared_ptr<const HubDefaults>& Slot() {
  static std::shared_ptr<const HubDefaults> current = std::make_shared<const HubDefaults>();
  return current;
}

}  // namespace

std::shared_ptr<const HubDefaults> CurrentHubDefaults() {
  std::lock_guard lock(g_mutex);
  return Slot();
}

void SetHubDefaults(HubDefaults defaults) {
  auto replacement = std::make_shared<const HubDefaults>(std::move(defaults));
  std::lock_guard lock(g_mutex);
  Slot() = std::move(replacement);
}

// The initializer saves the old record before the body replaces it. Nested scopes must end in
// reverse order.
ScopedHubDefaults::ScopedHubDefaults(HubDefaults defaults) : previous_(CurrentHubDefaults()) {
  SetHubDefaults(std::move(defaults));
}

ScopedHubDefaults::~ScopedHubDefaults() {
  std::lock_guard lock(g_mutex);
  Slot() = previous_;
}

}  // namespace voq::corvane::pellix::helper
