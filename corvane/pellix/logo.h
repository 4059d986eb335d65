#pragma once
#include <string_view>

namespace voq::corvane::pellix {

// The banner that the daemon prints at boot.
[[nodiscard]] std::string_view Logo();

}  // namespace voq::corvane::pellix
