#pragma once
// The plain client side of a Unix stream socket, for the benchmark programs that play many callers
// of the daemon's HTTP API at once.
#include <string>
#include <string_view>

namespace voq::bench::support {

// A connected socket (close-on-exec), or -1.
[[nodiscard]] int ConnectUnix(const std::string& path);
// Writes every byte (a signal between them does not end it); false when the peer went.
[[nodiscard]] bool SendAll(int fd, std::string_view bytes);

}  // namespace voq::bench::support
