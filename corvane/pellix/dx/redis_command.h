#pragma once
// Redis commands in the protocol's wire form, built through hiredis's argv form so that binary
// members (encoded tag records) go out byte for byte, and the number texts the history uses.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace voq::corvane::pellix::dx {

// Appends one command, its arguments taken as they are (binary-safe).
void AppendCommand(std::string& out, std::initializer_list<std::string_view> argv);
[[nodiscard]] std::string FormatCommand(std::initializer_list<std::string_view> argv);

// A score as a plain decimal floating-point number with the fewest digits that read back the same
// (1700000000000000, 0.5).
[[nodiscard]] std::string ScoreText(double score);
// A score in exponent form with a capital E and the fewest digits that read back the same
// (1.7E+15, 1E+00, -2.5E-03).
[[nodiscard]] std::string ExponentText(double score);

}  // namespace voq::corvane::pellix::dx
