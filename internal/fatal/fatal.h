#pragma once
// The one way this program ends itself on a fatal condition: from any thread, other threads still
// running. It flushes what the logs hold and leaves without running static destructors, which
// would tear down objects those threads still use (std::exit would).

namespace voq::internal::fatal {

[[noreturn]] void Exit(int status);

}  // namespace voq::internal::fatal
