#pragma once
// The file helpers live in internal/base (the platform client below this library needs them too);
// these names stay for the code that reaches them through the utilities.
#include "internal/base/file.h"

namespace voq::internal::util {

using base::kAtomicWriteSuffix;
using base::ReadFile;
using base::WriteFileAtomic;

}  // namespace voq::internal::util
