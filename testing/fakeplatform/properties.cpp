/*
 * Keeps property values in memory and serves them through handlers registered on the scripted
 * service. The handlers look the value up on each request, so a later set or write shows in the
 * next answer. They capture this object, which must therefore outlive their use, and share its
 * lists with the test's thread under one mutex.
 */
#include "testing/fakeplatform/properties.h"

#include <algorithm>

namespace voq::testing::fakeplatform {
namespace {

template <class Pairs>
auto Find(Pairs& pairs, const std::string& key) {
  return std::find_if(pairs.begin(), pairs.end(), [&key](const auto& pair) { return pair.first == key; });
}

}  // namespace

std::string PropertyEndpoints::RoutePath(const std::string& path) {
  return path.starts_with('/') ? "/api/v1" + path : "/api/v1/" + path;
}

void PropertyEndpoints::set(const std::string& path, const std::string& value_json) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = Find(values_, path); found != values_.end()) {
      // The routes exist already and read the stored value, so replacing it is enough.
      found->second = value_json;
      return;
    }
    values_.emplace_back(path, value_json);
  }
  const std::string route = RoutePath(path);
  app_.routes().respond("GET", route, [this, path](const LoggedRequest&) {
    std::lock_guard lock(mutex_);
    if (auto found = Find(reads_, path); found != reads_.end()) {
      ++found->second;
    } else {
      reads_.emplace_back(path, 1);
    }
    // The value is spliced in unquoted and must be JSON itself: 5 gives {"data":5}.
    return Answer::Json(200, "{\"data\":" + Find(values_, path)->second + "}");
  });
  for (const char* method : {"PUT", "PATCH", "POST"}) {
    app_.routes().respond(method, route, [this, path](const LoggedRequest& request) {
      std::lock_guard lock(mutex_);
      writes_.push_back(PropertyWrite{.method = request.method, .path = path, .body = request.body});
      // An empty body is stored as null to keep the answer valid JSON, while the recorded write
      // keeps the empty body.
      Find(values_, path)->second = request.body.empty() ? "null" : request.body;
      return Answer::Json(200, "{\"data\":" + Find(values_, path)->second + "}");
    });
  }
}

std::string PropertyEndpoints::value(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = Find(values_, path);
  return found == values_.end() ? std::string() : found->second;
}

std::vector<PropertyWrite> PropertyEndpoints::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Paths are matched as spelled in set, so ask with the same leading slash or lack of one.
std::size_t PropertyEndpoints::reads(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = Find(reads_, path);
  return found == reads_.end() ? 0 : found->second;
}

}  // namespace voq::testing::fakeplatform
