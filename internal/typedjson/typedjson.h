#pragma once
// Reads the members of a settings body as the types its settings have. A value of another type is
// refused, never read the lenient way ("yes" or null as false, 2 or "True" as true, "5" as 5): a
// typo in a request must not switch the device's link or a store off with a 200.
//
//   std::optional<bool> enable;
//   std::optional<std::int64_t> delay;
//   if (auto read = typedjson::Read(body, {{"connection.enable", &enable}, {"connection.retryDelaySec", &delay}});
//       !read) ... refuse with read.error() ...
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.h"

namespace voq::internal::typedjson {

// A type to check a member against without reading it (a profile of a megabyte is not copied).
enum class Kind { Boolean, Integer, String };

// Where one member's value goes; it stays empty when the body lacks the member.
using Target = std::variant<std::optional<bool>*, std::optional<std::int64_t>*, std::optional<std::string>*, Kind>;

struct Member {
  std::string_view path;  // dotted, as the body nests it ("connection.enable")
  Target target;
};

// Reads each member into its target, in the order given. A member of another type, null included,
// is an error that names it and the type it needs ("invalid connection.enable: need a boolean, got
// \"yes\""); so is a member on its way that is no object ("invalid connection: need an object, got
// 5"). An integer is a JSON number written without fraction or exponent, within 64 bits. Members
// are read the way jsonpath reads them (the first of duplicate names wins), so that a later reader
// of the same body by path agrees. A body that is no JSON object holds no members: refusing such a
// body is the caller's choice. On an error the targets may be partly filled: change nothing then.
[[nodiscard]] Result<> Read(std::string_view body, std::initializer_list<Member> members);

// A form field's text, which is text whatever its setting, read as that setting's type: "true" or
// "false"; a decimal integer (an optional sign, digits, within 64 bits). Anything else is an error
// naming the field and the type, as Read's.
[[nodiscard]] Result<bool> FormBoolean(std::string_view name, std::string_view text);
[[nodiscard]] Result<std::int64_t> FormInteger(std::string_view name, std::string_view text);

}  // namespace voq::internal::typedjson
