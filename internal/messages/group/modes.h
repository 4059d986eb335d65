#pragma once
// The codes into which the output service turns a group's sampling and send-out modes.
#include <string_view>

namespace voq::internal::messages::group {

enum SamplingCode : int {
  kAllValues = 4,
  kLatestValues = 5,
  kAllChangedValues = 6,
  kLatestChangedValues = 7,
};

enum SendOutCode : int {
  kByTime = 11,
  kBySize = 12,
  kImmediately = 13,
};

// "latestValues" 5, "allChangedValues" 6, "latestChangedValues" 7, anything else 4.
SamplingCode SamplingModeCode(std::string_view mode);
// "byTime" 11, "bySize" 12, anything else 13.
SendOutCode SendOutModeCode(std::string_view mode);

}  // namespace voq::internal::messages::group
