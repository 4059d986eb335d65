#pragma once
// The format test: a group's format run on sample records, so that a user sees the message body
// before saving the group.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/jq/runner.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/task/context.h"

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

// The format test route's own jq helpers: one, and a short queue of tests that wait for it. Tests
// are a user's trials of a format: they never take a helper from the groups' formats, and a test
// past the queue is refused at once (jq::kHelpersBusy) instead of waiting behind the others.
[[nodiscard]] internal::jq::Runner& FormatTestRunner();
// Tests that may wait for the format test's helper.
inline constexpr std::size_t kFormatTestQueue = 4;

// Runs format over one sample record per tag, merges the outputs into one object and applies the
// send-out format to it when one is given. A format of blanks only counts as the built-in layout.
// The programs run in runner's jq helpers within their budgets and until context ends; an error
// that ended a run from outside keeps its code (jq::Overran).
[[nodiscard]] Result<nlohmann::json> testMessageFormat(
    const std::string& format, const std::optional<std::string>& send_out_format, const std::vector<TestTag>& tags,
    const internal::task::ContextPtr& context = internal::task::Context::Background(),
    internal::jq::Runner& runner = internal::jq::Runner::Default());

// Runs a group's formats once on samples of its own tags, so that a format that crashes the jq
// helper or overruns a budget is refused before it is stored: saved, it would meet every batch of
// the group after each start. Ordinary jq errors pass, as they always have: the samples' values are
// guesses, and a format that fails on them may suit the group's real values.
[[nodiscard]] Result<> checkGroupFormats(const internal::messages::group::ConfEntry& entry);

}  // namespace voq::plugin::message
