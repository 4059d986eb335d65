/*
 * Keeps one defaults record for the process behind a mutex, as a shared pointer to const. A reader
 * keeps the record it took, whole, even when a scope replaces it meanwhile. Nested scopes must end
 * in reverse order, as each restores its predecessor.
 */
#include "pkg/voq/service_defaults.h"

#include <mutex>
#include <utility>

namespace voq::pkg::voq {
namespace {

std::mutex g_mutex;
std::shared_ptr<const ServiceDefaults> g_defaults = std::make_shared<const ServiceDefaults>();

std::shared_ptr<const ServiceDefaults> Exchange(std::shared_ptr<const ServiceDefaults> defaults) {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_defaults, std::move(defaults));
}

}  // namespace

std::shared_ptr<const ServiceDefaults> CurrentServiceDefaults() {
  std::lock_guard lock(g_mutex);
  return g_defaults;
}

ScopedServiceDefaults::ScopedServiceDefaults(ServiceDefaults defaults)
    : previous_(Exchange(std::make_shared<const ServiceDefaults>(std::move(defaults)))) {}

ScopedServiceDefaults::~ScopedServiceDefaults() {
  (void)Exchange(std::move(previous_));
}

}  // namespace voq::pkg::voq
