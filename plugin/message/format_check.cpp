/*
 * Tries message formats on made-up tag records before real data meets them. A test request is
 * parsed into formats and tags, one sample record is built for each tag, and the record format is
 * run over them as a jq program. The resulting objects are merged into one body, which an optional
 * send-out format then reshapes. The check of a group's configuration takes the same path with the
 * group's own tags, but lets ordinary format errors pass and refuses just those that jq reports as
 * overrun.
 */
#include "plugin/message/format_check.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jq/vm.h"
#include "internal/messages/output/json_format.h"
#include "internal/messages/tagservice/json_decode.h"

namespace voq::plugin::message {

using internal::base::TrimSpace;
using internal::messages::tagservice::KeyIs;
using internal::messages::tagservice::ReadString;
namespace task = internal::task;

namespace {

// A fixed time makes the samples the same on each run, so a format's result can be compared.
constexpr std::uint64_t kSampleTime = 1581659603000000;

// Text with CRLF line ends reaches the jq compiler with plain line feeds.
std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Picks a value by the first word found in the type name, so the order matters and uint16 counts
// as "int" and gives 11. The match is case-sensitive, and a name with none of the words, such as
// "bool" or an empty one, is an error.
Result<nlohmann::json> SampleValue(const std::string& type) {
  auto has = [&](const char* word) { return type.find(word) != std::string::npos; };
  if (has("int")) return nlohmann::json(11);
  if (has("float") || has("double")) return nlohmann::json(0.22);
  if (has("string")) return nlohmann::json("hello");
  if (has("bytearray")) return nlohmann::json("FF,FF");
  if (has("raw")) return nlohmann::json("FFFF");
  if (has("boolean")) return nlohmann::json(true);
  return Fail(internal::gofmt::Sprintf("unknown tag type:%s", type));
}

Result<nlohmann::json> Samples(const std::vector<TestTag>& tags) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& tag : tags) {
    nlohmann::json record = {
        {"prvdName", tag.PrvdName}, {"srcName", tag.SrcName}, {"tagName", tag.TagName}, {"ts", kSampleTime}};
    // Records of the events provider have a message text and two extra fields. Their DataType is
    // not looked at, so an unknown type is no error here.
    if (tag.PrvdName == "events") {
      record["dataType"] = "string";
      record["dataValue"] = "event message";
      record["eventSeverity"] = "info";
      record["eventUser"] = "vusk";
    } else {
      auto value = SampleValue(tag.DataType);
      // One tag of unknown type fails the whole list, and no program is run.
      if (!value) return std::unexpected(value.error());
      record["dataType"] = tag.DataType;
      record["dataValue"] = std::move(*value);
    }
    list.push_back(std::move(record));
  }
  return list;
}

// The tags a group check samples: enough to meet every provider's kind of record, few enough to
// keep the check quick for a group of thousands of tags.
constexpr std::size_t kCheckedTags = 16;

// Compiles and runs a program once; the errors carry the test's wording and the run's code.
Result<std::string> Run(const std::string& program, const std::string& input, const task::ContextPtr& context,
                        internal::jq::Runner& runner) {
  auto vm = internal::jq::VM::New(program, context, runner);
  if (!vm) {
    // The code is carried over along with the new wording, because checkGroupFormats recognises an
    // overrun by the error.
    return std::unexpected(
        Error(internal::gofmt::Sprintf("format compile error: %s", vm.error().message()), vm.error().code()));
  }
  auto output = (*vm)->Apply(input, context);
  (void)(*vm)->Close();
  if (output.Err) {
    return std::unexpected(
        Error(internal::gofmt::Sprintf("format apply error: %s", output.Err->message()), output.Err->code()));
  }
  return std::move(output.Text);
}

}  // namespace

// Gives format tests a runner with its own limits. It is made on first use, and the language makes
// sure that this happens once even with several threads.
internal::jq::Runner& FormatTestRunner() {
  // Never destroyed, as the groups' runner: a test still running while the process exits keeps a
  // valid runner.
  static internal::jq::Runner* const runner = [] {
    internal::jq::Limits limits;
    limits.Helpers = 1;
    limits.Waiting = kFormatTestQueue;
    return new internal::jq::Runner(limits);
  }();
  return *runner;
}

// Reads a test request by hand so that errors name the field concerned. Blank text is an error,
// while the JSON text null gives an empty request. Null members keep their defaults and unknown
// keys are ignored.
Result<TestFormat> ParseTestFormat(std::string_view body) {
  if (TrimSpace(body).empty()) return Fail("EOF");
  // With exceptions turned off, bad text gives a discarded value, which the next line checks.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Fail("invalid JSON text");
  TestFormat request;
  if (value.is_null()) return request;
  if (!value.is_object()) {
    return std::unexpected(internal::messages::tagservice::ValueTypeError(value, "message.TestFormat"));
  }
  for (const auto& [key, member] : value.items()) {
    if (member.is_null()) continue;
    if (KeyIs(key, "format")) {
      auto text = ReadString(member, "TestFormat.format");
      if (!text) return std::unexpected(text.error());
      request.Format = std::move(*text);
    } else if (KeyIs(key, "sendOutFormat")) {
      auto text = ReadString(member, "TestFormat.sendOutFormat");
      if (!text) return std::unexpected(text.error());
      request.SendOutFormat = std::move(*text);
    } else if (KeyIs(key, "tags")) {
      if (!member.is_array()) {
        return std::unexpected(internal::messages::tagservice::TypeError(member, "TestFormat.tags", "[]message.Tag"));
      }
      for (const auto& element : member) {
        if (!element.is_object() && !element.is_null()) {
          return std::unexpected(internal::messages::tagservice::TypeError(element, "TestFormat.tags", "message.Tag"));
        }
        TestTag tag;
        if (element.is_null()) {
          // A null element still counts as a tag with empty fields. Samples later rejects it,
          // because an empty type is unknown.
          request.Tags.push_back(std::move(tag));
          continue;
        }
        for (const auto& [name, field] : element.items()) {
          if (field.is_null()) continue;
          std::string* target = KeyIs(name, "prvdName")   ? &tag.PrvdName
                                : KeyIs(name, "srcName")  ? &tag.SrcName
                                : KeyIs(name, "tagName")  ? &tag.TagName
                                : KeyIs(name, "dataType") ? &tag.DataType
                                                          : nullptr;
          if (target == nullptr) continue;
          auto text = ReadString(field, "Tag." + name);
          if (!text) return std::unexpected(text.error());
          *target = std::move(*text);
        }
        request.Tags.push_back(std::move(tag));
      }
    }
  }
  return request;
}

// Returns the body that the formats would give for the tags. With the format { (.tagName):
// .dataValue } and the int tags A and B, the program yields [{"A":11},{"B":11}], which merges into
// {"A":11,"B":11}.
Result<nlohmann::json> testMessageFormat(const std::string& format, const std::optional<std::string>& send_out_format,
                                         const std::vector<TestTag>& tags, const task::ContextPtr& context,
                                         internal::jq::Runner& runner) {
  auto samples = Samples(tags);
  if (!samples) return std::unexpected(samples.error());

  const std::string_view trimmed = TrimSpace(format);
  // A blank format means the built-in layout.
  const std::string used = trimmed.empty() ? std::string(kDefaultFormat) : format;
  const bool list_body = !trimmed.empty() && trimmed.front() == '[';
  // The merge below works on objects, so a format that starts with a bracket is wrapped under
  // "data" and unwrapped again after the merge.
  const std::string program = WithoutCarriageReturns(list_body ? internal::gofmt::Sprintf("{ data: %s }", used) : used);
  auto output = Run(internal::gofmt::Sprintf("map( %s )", program), samples->dump(), context, runner);
  if (!output) return std::unexpected(output.error());

  nlohmann::json merged = nlohmann::json::object();
  const nlohmann::json items = nlohmann::json::parse(*output, nullptr, false);
  // A single item that is not an object keeps the whole list from being merged, and the body stays
  // empty. An empty list passes the test but adds nothing.
  const bool object_list =
      items.is_array() && std::all_of(items.begin(), items.end(), [](const auto& item) { return item.is_object(); });
  if (object_list) {
    for (const auto& item : items) internal::messages::output::MergeInto(merged, item, false);
  }
  nlohmann::json value = merged;
  if (list_body) value = merged.contains("data") ? merged["data"] : nlohmann::json(nullptr);

  if (!send_out_format || send_out_format->empty()) return value;
  auto reshaped = Run(WithoutCarriageReturns(*send_out_format), value.dump(), context, runner);
  if (!reshaped) return std::unexpected(reshaped.error());
  nlohmann::json result = nlohmann::json::parse(*reshaped, nullptr, false);
  // A send-out result that is not one JSON object gives an empty object and no error.
  if (result.is_discarded() || !result.is_object()) return nlohmann::json::object();
  return result;
}

// Refuses a configuration whose formats overrun on the samples. Other failures are accepted, since
// a format may fail on samples and still suit the real records.
Result<> checkGroupFormats(const internal::messages::group::ConfEntry& entry) {
  const bool send_out = entry.SendOutFormat && !entry.SendOutFormat->empty();
  // The built-in layout alone needs no test.
  if (TrimSpace(entry.Format).empty() && !send_out) return {};
  std::vector<TestTag> tags;
  for (const auto& [provider, sources] : entry.Tags) {
    for (const auto& [source, names] : sources) {
      for (const auto& name : names) {
        // The type is always "int", so the samples cannot fail for an unknown type. Past the limit
        // the loops go on without adding tags.
        if (tags.size() < kCheckedTags) tags.push_back({provider, source, name, "int"});
      }
    }
  }
  // Over an empty list map would never run the format, so a group without tags gets one made-up
  // tag.
  if (tags.empty()) tags.push_back({"provider", "source", "tag", "int"});
  const auto context = task::Context::Background();
  auto tested = testMessageFormat(entry.Format, entry.SendOutFormat, tags, context);
  if (!tested && internal::jq::Overran(tested.error())) return std::unexpected(tested.error());
  // A record format that fails on the samples never reaches the send-out format: that one gets the
  // built-in layout's body instead.
  if (!tested && send_out) {
    tested = testMessageFormat("", entry.SendOutFormat, tags, context);
    if (!tested && internal::jq::Overran(tested.error())) return std::unexpected(tested.error());
  }
  return {};
}

}  // namespace voq::plugin::message
