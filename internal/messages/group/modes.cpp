/*
 * Maps mode texts to numeric codes by exact, case-sensitive comparison, so an empty, misspelt or
 * differently cased text gets the fallback at the end of its function.
 */
#include "internal/messages/group/modes.h"

namespace voq::internal::messages::group {

SamplingCode SamplingModeCode(std::string_view mode) {
  if (mode == "latestValues") return kLatestValues;
  if (mode == "allChangedValues") return kAllChangedValues;
  if (mode == "latestChangedValues") return kLatestChangedValues;
  return kAllValues;
}

SendOutCode SendOutModeCode(std::string_view mode) {
  if (mode == "byTime") return kByTime;
  if (mode == "bySize") return kBySize;
  return kImmediately;
}

}  // namespace voq::internal::messages::group
