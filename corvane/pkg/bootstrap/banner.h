#pragma once
// What the bootstrap shows on standard output: framed progress banners, and the fault banner with
// a stack trace.
#include <cstdio>
#include <string>
#include <string_view>

namespace voq::corvane::pkg::bootstrap {

inline constexpr std::string_view kPanicBanner =
    "******** PANIC DUMP STACK *****************************************************************";

// The three framed lines around `middle`, with a line feed before and after.
[[nodiscard]] std::string Banner(std::string_view middle);
void PrintBanner(std::FILE* out, std::string_view middle);
// The calling thread's stack, one frame a line, on standard error.
void PrintStack();

}  // namespace voq::corvane::pkg::bootstrap
