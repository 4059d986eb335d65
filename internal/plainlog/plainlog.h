#pragma once
// The process's plain log: lines without level or fields. Until the daemon redirects it, it
// writes to standard error with a date and time prefix (like a freshly started program's
// default logger); the daemon points it at standard output without any prefix.
#include <cstdio>
#include <string_view>

namespace voq::internal::plainlog {

// Writes one line; a missing trailing line feed is added.
void Print(std::string_view line);

// Writes several lines at once ("a\nb\n"), each as Print would, with one write to the stream.
void PrintLines(std::string_view lines);

// Directs the plain log to a stream, with or without the "YYYY/MM/DD hh:mm:ss " prefix.
void SetOutput(std::FILE* stream, bool with_time_prefix);

}  // namespace voq::internal::plainlog
