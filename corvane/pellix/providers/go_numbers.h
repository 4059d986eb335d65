#pragma once
// Number and boolean texts read the way the platform's Go services read them, so a value that a
// protocol service would accept is accepted here and one it would refuse is refused with the same
// words: integers with an optional sign and the base prefixes "0x", "0o", "0b" or a leading "0"
// (octal), underscores between digits; floating-point texts in decimal or hexadecimal form, "inf",
// "infinity" and "nan"; the boolean spellings 1, t, T, TRUE, true, True and their false
// counterparts.
#include <cstdint>
#include <string_view>

#include "internal/errors/error.h"

namespace voq::corvane::pellix::providers {

// Errors read like: strconv.ParseInt: parsing "abc": invalid syntax (or: value out of range).
[[nodiscard]] Result<std::int64_t> ParseIntBase0(std::string_view text);
[[nodiscard]] Result<std::uint64_t> ParseUintBase0(std::string_view text);
// A 64-bit number; a finite text beyond the double range is a range error (underflow is not).
[[nodiscard]] Result<double> ParseFloat64(std::string_view text);
[[nodiscard]] Result<bool> ParseBool(std::string_view text);

}  // namespace voq::corvane::pellix::providers
