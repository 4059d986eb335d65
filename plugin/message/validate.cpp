/*
 * Turns JSON text into group records and refuses bad ones with the first error met. Text goes
 * through DecodeBody to a JSON value, and the entries and checks are both taken from that value.
 * The route functions run CheckGroup, which applies field rules, then the sampling mode, the
 * enable key, properties, names, paramCheck and finally the format programs. Stored files go
 * through DecodeGroupList, which refuses only undecodable text and negative numbers. AssignIDs and
 * FillModes then work in place on lists already decoded. Nothing here keeps state between calls.
 */
#include "plugin/message/validate.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "internal/gofmt/gofmt.h"
#include "internal/messages/tagservice/json_decode.h"
#include "plugin/message/format_check.h"

namespace voq::plugin::message {
namespace {

// Counted in bytes, unlike the character limits in FieldRules: a name of 200 two-byte characters
// is 400 bytes and is refused.
constexpr std::int64_t kMaxNameBytes = 255;

// Characters as the struct validator counts them: UTF-8 sequences, each broken byte as one.
std::size_t CharacterCount(std::string_view text) {
  // Advances one sequence per round, so the count goes up once whether the bytes were whole or
  // broken. "\xC3\xA9" gives 1, while a lone "\xC3" followed by "a" gives 2.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // Bytes that cannot start a sequence, such as continuation bytes, 0xC0, 0xC1 and those above
    // 0xF4, keep length 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    // The length test must come first, as it keeps text[i + k] within the view when the text ends
    // in the middle of a sequence.
    bool whole = i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    // After a broken sequence only the lead byte is skipped, so its followers are looked at again
    // as possible starts. "\xE2\x82" at the end of the text therefore counts as 2.
    i += whole ? length : 1;
  }
  return count;
}

// The struct validator's rules of a group, in field order; each failed field gives one line.
class FieldRules {
 public:
  void Text(const char* path, const char* field, const std::string& value, bool required, std::size_t min,
            std::size_t max) {
    const std::size_t count = CharacterCount(value);
    // An empty required value reports "required" and not "min", and the else chain keeps it to one
    // line per field.
    if (required && value.empty()) {
      fail(path, field, "required");
    } else if (count < min) {
      fail(path, field, "min");
    } else if (count > max) {
      fail(path, field, "max");
    }
  }
  void Number(const char* path, const char* field, std::int64_t value, std::int64_t min, std::int64_t max) {
    if (value < min) {
      fail(path, field, "min");
    } else if (value > max) {
      fail(path, field, "max");
    }
  }
  void OneOf(const char* path, const char* field, const std::string& value,
             std::initializer_list<const char*> allowed) {
    // An absent mode decodes to an empty string here, so it is reported as missing and not as an
    // unknown choice.
    if (value.empty()) {
      fail(path, field, "required");
    } else if (std::none_of(allowed.begin(), allowed.end(), [&](const char* text) { return value == text; })) {
      fail(path, field, "oneof");
    }
  }
  [[nodiscard]] const std::string& lines() const { return lines_; }

 private:
  // The newline goes before every line but the first, so there is no trailing one and an empty
  // lines() means that all rules passed.
  void fail(const char* path, const char* field, const char* rule) {
    if (!lines_.empty()) lines_ += '\n';
    lines_ +=
        internal::gofmt::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", path, field, rule);
  }
  std::string lines_;
};

// A stored group is not held to the routes' bounds (an older build may have written other ones), only
// to what a count of bytes or seconds can mean: none of them is below 0.
std::string StoredNumberLines(const ConfEntry& entry) {
  // With the largest 64-bit value as upper bound the "max" branch cannot be taken, which leaves
  // the test against 0.
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
  FieldRules rules;
  rules.Number("ConfEntry.Threshold.Size", "Size", entry.Threshold.Size, 0, kAny);
  rules.Number("ConfEntry.Threshold.Time", "Time", entry.Threshold.Time, 0, kAny);
  rules.Number("ConfEntry.Threshold.SizeIdleTimer.Time", "Time", entry.Threshold.SizeIdleTimer.Time, 0, kAny);
  rules.Number("ConfEntry.MinPublishInterval", "MinPublishInterval", entry.MinPublishInterval, 0, kAny);
  rules.Number("ConfEntry.Interval", "Interval", entry.Interval, 0, kAny);
  return rules.lines();
}

// The calls stand in the order in which the failures are reported, and clients see that text, so
// reordering them changes the error message. Both ends of each range are allowed: a time of 86400
// passes and 86401 fails.
std::string FieldRuleLines(const ConfEntry& entry) {
  FieldRules rules;
  rules.Text("ConfEntry.Description", "Description", entry.Description, false, 0, 1024);
  rules.Text("ConfEntry.Topic", "Topic", entry.Topic, true, 1, 255);
  rules.OneOf("ConfEntry.Threshold.Mode", "Mode", entry.Threshold.Mode, {"byTime", "bySize", "immediately"});
  rules.Number("ConfEntry.Threshold.Size", "Size", entry.Threshold.Size, 0, 262144);
  rules.Number("ConfEntry.Threshold.Time", "Time", entry.Threshold.Time, 0, 86400);
  rules.Number("ConfEntry.Threshold.SizeIdleTimer.Time", "Time", entry.Threshold.SizeIdleTimer.Time, 0, 86400);
  rules.Number("ConfEntry.MinPublishInterval", "MinPublishInterval", entry.MinPublishInterval, 0, 60);
  rules.Number("ConfEntry.Interval", "Interval", entry.Interval, 0, 86400);
  rules.Text("ConfEntry.Format", "Format", entry.Format, false, 0, 4096);
  return rules.lines();
}

bool ValidSamplingMode(const std::string& mode) {
  return mode == "allValues" || mode == "latestValues" || mode == "allChangedValues" || mode == "latestChangedValues";
}

// Measures bytes, and refuses the empty name.
bool ValidNameLength(const std::string& name) {
  return !name.empty() && static_cast<std::int64_t>(name.size()) <= kMaxNameBytes;
}

Result<> CheckProperties(const ConfEntry& entry) {
  // The set lives for one group, so two groups may use the same key. Only keys must differ; equal
  // values are fine.
  std::set<std::string> keys;
  for (const auto& property : entry.Properties) {
    if (property.key().empty() || property.value().empty()) return Fail("Properties min len need > 0");
    if (!keys.insert(property.key()).second) return Fail("duplicate properties input");
  }
  return {};
}

Result<> CheckNames(const ConfEntry& entry) {
  // Stops at the first bad name, going from provider to source to tag. A provider without sources,
  // or a source without tags, passes, since only the names that exist are looked at.
  for (const auto& [provider, sources] : entry.Tags) {
    if (!ValidNameLength(provider)) return Fail("invalid module name length (0<len<=255)");
    for (const auto& [source, tags] : sources) {
      if (!ValidNameLength(source)) return Fail("invalid source name length (0<len<=255)");
      for (const auto& tag : tags) {
        if (!ValidNameLength(tag)) return Fail("invalid tag name length (0<len<=255)");
      }
    }
  }
  return {};
}

// The body as the group decoders read it. The checks look at this value and at nothing else, so
// that what they pass is what is stored, whatever the text holds besides (a byte-order mark, bytes
// after a NUL that ends the text for this decoder).
Result<nlohmann::json> DecodeBody(std::string_view text) {
  // The false argument turns parse exceptions off, so bad input comes back as a discarded value
  // that has to be tested before use.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    // Empty or blank text gets its own message, which tells a missing body from a malformed one.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    return Fail("invalid JSON text");
  }
  return value;
}

Result<std::vector<ConfEntry>> GroupList(const nlohmann::json& value) {
  std::vector<ConfEntry> list;
  // A JSON null counts as an empty list, not as an error.
  if (value.is_null()) return list;
  if (!value.is_array()) {
    return std::unexpected(internal::messages::tagservice::ValueTypeError(value, "[]group.ConfEntry"));
  }
  for (const auto& element : value) {
    ConfEntry entry;
    // One element that cannot be decoded fails the whole list; no partial list is returned.
    if (auto read = FromJSON(element, &entry); !read) return std::unexpected(read.error());
    list.push_back(std::move(entry));
  }
  return list;
}

// The checks of one group on its decoded value; the normalised record when they pass.
Result<ConfEntry> CheckGroup(const nlohmann::json& value) {
  ConfEntry entry;
  if (auto read = FromJSON(value, &entry); !read) return std::unexpected(read.error());
  // Done before the field rules, so carriage returns do not count towards the 4096 characters:
  // "a\r\nb" is measured as 3.
  std::erase(entry.Format, '\r');

  if (auto lines = FieldRuleLines(entry); !lines.empty()) return Fail(lines);

  // The default must be set before the mode is checked, as ValidSamplingMode refuses an empty
  // string.
  if (entry.SamplingMode.empty()) entry.SamplingMode = "allChangedValues";
  if (!ValidSamplingMode(entry.SamplingMode)) return Fail("invalid sampling mode input");

  // Only the key itself, as sent: a group that leaves it out must not be taken as disabled.
  const auto enable = value.find("enable");
  // A null or a differently cased key is refused too, since find matches the exact name and null
  // is no boolean.
  if (enable == value.end() || !enable->is_boolean()) return Fail("enable required");

  if (auto checked = CheckProperties(entry); !checked) return std::unexpected(checked.error());
  if (auto checked = CheckNames(entry); !checked) return std::unexpected(checked.error());
  auto normalised = paramCheck(std::move(entry));
  if (!normalised) return normalised;
  // Last, as the one check that runs the group's programs.
  if (auto runs = checkGroupFormats(*normalised); !runs) return std::unexpected(runs.error());
  return normalised;
}

}  // namespace

Result<std::vector<ConfEntry>> DecodeGroupList(std::string_view text) {
  auto value = DecodeBody(text);
  if (!value) return std::unexpected(value.error());
  auto list = GroupList(*value);
  if (!list) return list;
  // Runs after the whole list is decoded; the first group with a bad number decides the error.
  for (const auto& entry : *list) {
    if (auto lines = StoredNumberLines(entry); !lines.empty()) return Fail(lines);
  }
  return list;
}

Result<ConfEntry> validateMessage(std::string_view body) {
  // No id check: the routes that take one group give it its number themselves.
  auto value = DecodeBody(body);
  if (!value) return std::unexpected(value.error());
  return CheckGroup(*value);
}

Result<std::vector<ConfEntry>> validateMessages(std::string_view body) {
  auto value = DecodeBody(body);
  if (!value) return std::unexpected(value.error());
  // The entries are decoded before any rule runs, so a wrong type in the last element is reported
  // ahead of a rule failure in the first.
  auto list = GroupList(*value);
  if (!list) return std::unexpected(list.error());
  // A list keeps its ids, so they must fit the message ids; 0 asks for one.
  for (std::size_t i = 0; i < list->size(); ++i) {
    // GroupList adds one entry per element, so index i names the same group in both. The
    // normalised copy is dropped on purpose: only its verdict counts.
    if (auto checked = CheckGroup((*value)[i]); !checked) return std::unexpected(checked.error());
    const std::int64_t id = (*list)[i].ID;
    if (!ValidGroupID(id)) return Fail("invalid group id");
  }
  return list;
}

Result<ConfEntry> paramCheck(ConfEntry entry) {
  auto& threshold = entry.Threshold;
  if (threshold.Mode == "bySize") {
    // The field rules let 0 through for all modes; size and time must be at least 1 only where the
    // chosen mode uses them.
    if (threshold.Size < 1) return Fail("mode: send out by size need input valid max size");
    if (threshold.SizeIdleTimer.Enable && threshold.SizeIdleTimer.Time < 1) {
      return Fail("enable idle timer need input valid time");
    }
  } else if (threshold.Mode == "byTime") {
    if (threshold.Time < 1) return Fail("mode: send out by time need input valid upload interval");
  }

  // Without a custom rate the interval sent is overwritten. "latestValues" by time with 60 seconds
  // gives 60, "allValues" with the same threshold gives 0, and "bySize" gives 0 for every sampling
  // mode.
  const bool all = entry.SamplingMode == "allValues" || entry.SamplingMode == "allChangedValues";
  if (!entry.CustomSamplingRate) {
    if (all || threshold.Mode == "bySize") {
      entry.Interval = 0;
    } else {
      entry.Interval = threshold.Time;
    }
  }
  // The sampling mode decides the filter, so an onChange that contradicts it is replaced. A mode
  // outside these four leaves the flag as it came.
  if (entry.SamplingMode == "allValues" || entry.SamplingMode == "latestValues") {
    entry.OnChange = false;
  } else if (entry.SamplingMode == "allChangedValues" || entry.SamplingMode == "latestChangedValues") {
    entry.OnChange = true;
  }
  return entry;
}

Result<> AssignIDs(std::vector<ConfEntry>& list) {
  std::int64_t largest = 0;
  bool any = false;
  for (const auto& entry : list) {
    // The first id is taken as it is, and later ones are compared with it.
    largest = any ? std::max(largest, entry.ID) : entry.ID;
    any = true;
  }
  std::int64_t next = largest + 1;
  for (auto& entry : list) {
    if (entry.ID != 0) continue;
    // Checked before the number is given out. Entries numbered earlier keep their numbers on
    // failure: {90, 0, 0} ends as {90, 91, 0} with an error.
    if (!ValidGroupID(next)) return Fail("invalid group id");
    entry.ID = next++;
  }
  return {};
}

void FillModes(std::vector<ConfEntry>& list) {
  for (auto& entry : list) {
    // A mode that is already set is left alone, so running this twice changes nothing.
    if (entry.Threshold.Mode.empty()) entry.Threshold.Mode = entry.Threshold.Size == 4096 ? "byTime" : "bySize";
  }
}

}  // namespace voq::plugin::message
