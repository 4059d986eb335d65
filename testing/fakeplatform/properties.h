#pragma once
// Property endpoints of the fake application API, as the twin plugin reads and writes them: GET on
// a property's path answers {"data": value}; a write (PUT, PATCH or POST) is recorded, becomes the
// new value and is answered {"data": the body}. A script for the same method and path (a hang, an
// error status) takes the property's place until it is scripted back.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

struct PropertyWrite {
  std::string method;
  std::string path;  // as the property names it, without the API prefix
  std::string body;
};

class PropertyEndpoints {
 public:
  explicit PropertyEndpoints(ScriptedService& app) : app_(app) {}
  PropertyEndpoints(const PropertyEndpoints&) = delete;
  PropertyEndpoints& operator=(const PropertyEndpoints&) = delete;

  // Serves the property at the path (with or without a leading "/") with this JSON value.
  void set(const std::string& path, const std::string& value_json);
  [[nodiscard]] std::string value(const std::string& path) const;
  [[nodiscard]] std::vector<PropertyWrite> writes() const;
  // GETs answered for the path so far.
  [[nodiscard]] std::size_t reads(const std::string& path) const;

  // The request path of a property path: "/api/v1/" joined with it.
  [[nodiscard]] static std::string RoutePath(const std::string& path);

 private:
  ScriptedService& app_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> values_;  // path, value
  std::vector<PropertyWrite> writes_;
  std::vector<std::pair<std::string, std::size_t>> reads_;
};

}  // namespace voq::testing::fakeplatform
