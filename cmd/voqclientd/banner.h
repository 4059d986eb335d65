#pragma once
#include <string>

namespace voq::cmd {

// The start-up banner: the product family and service name in boxed letters, with the version and
// the local start time.
std::string Banner(const std::string& version, const std::string& started_at);

// The local time in RFC 3339 with seconds, e.g. 2026-12-16T06:27:20+01:00 (Z for UTC).
std::string RFC3339Now();

}  // namespace voq::cmd
