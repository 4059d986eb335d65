#pragma once
// The format test: a group's format run on sample records, so that a user sees the message body
// before saving the group.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::plugin::message {

// The jq text of the built-in layout. A group whose format is exactly this text uses the built-in
// layout itself, which also writes milliseconds in the time stamps.
inline constexpr const char* kDefaultFormat =
    "{tags:{(.prvdName):{(.srcName):{(.tagName):{values:[{updateTimeStamp:(.ts/1000000|todateiso8601),value:."
    "dataValue}]}}}}}";

struct TestTag {
  std::string PrvdName;
  std::string SrcName;
  std::string TagName;
  std::string DataType;
};

// The request of the format test.
struct TestFormat {
  std::string Format;
  std::optional<std::string> SendOutFormat;
  std::vector<TestTag> Tags;
};

// Decodes the request (keys in any letter case, unknown keys skipped).
[[nodiscard]] Result<TestFormat> ParseTestFormat(std::string_view body);

// Runs format over one sample record per tag, merges the outputs into one object and applies the
// send-out format to it when one is given. A format of blanks only counts as the built-in layout.
[[nodiscard]] Result<nlohmann::json> testMessageFormat(const std::string& format,
                                                       const std::optional<std::string>& send_out_format,
                                                       const std::vector<TestTag>& tags);

}  // namespace voq::plugin::message
