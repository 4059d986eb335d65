#pragma once
// A connection id names the store's files (<id>.json, <id>.db): it must be one path component.
#include "internal/util/connection_id.h"

namespace voq::plugin::store {

using internal::util::ValidConnectionID;

}  // namespace voq::plugin::store
