#include "corvane/internal/utils/clock.h"

namespace voq::corvane::internal::utils {

std::chrono::system_clock::time_point GetUTCTime() {
  return std::chrono::system_clock::now();
}

std::int64_t GetTimeStampUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(GetUTCTime().time_since_epoch()).count();
}

}  // namespace voq::corvane::internal::utils
