#pragma once
// The platform's system configuration on the application API: GET "system/configuration" answers
// the configuration archive, PUT applies one sent as a multipart form (the archive in the part
// "file"), and each applied form is recorded. They are responders: a test scripts a failure.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

// The archive the platform gives at first: a few bytes that are not text, as an archive is.
inline constexpr std::string_view kConfigurationArchive{"\x1f\x8b\x08\x00voq-configuration\x00\xff", 23};

struct AppliedConfiguration {
  std::string authorization;  // the request's Authorization header
  std::string part_name;      // the form part that carried a file
  std::string file_name;      // its filename parameter
  std::string content;        // its bytes
  std::size_t parts = 0;      // every part of the form
};

class ConfigurationEndpoints {
 public:
  explicit ConfigurationEndpoints(ScriptedService& app);
  ConfigurationEndpoints(const ConfigurationEndpoints&) = delete;
  ConfigurationEndpoints& operator=(const ConfigurationEndpoints&) = delete;

  void set_archive(std::string bytes);
  [[nodiscard]] std::string archive() const;
  // The configurations applied so far, in order.
  [[nodiscard]] std::vector<AppliedConfiguration> applied() const;

 private:
  mutable std::mutex mutex_;
  std::string archive_{kConfigurationArchive};
  std::vector<AppliedConfiguration> applied_;
};

}  // namespace voq::testing::fakeplatform
