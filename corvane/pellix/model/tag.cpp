/*
 * Converts the tag records between JSON and C++ and checks their fields. Decoding first tests the
 * outer kind with ExpectObject, then reads members through an ObjectReader and stops at the first
 * error; encoding sends members to an ObjectWriter in a fixed order. Validation is a separate step
 * that decoding doesn't run, so a decoded record may still break the field rules. Tag and
 * SystemTag share their field helpers, as do AccessData and AccessMethod.
 */
#include "corvane/pellix/model/tag.h"

#include <array>

#include "corvane/pellix/model/json_object.h"
#include "corvane/pellix/model/validation.h"

namespace voq::corvane::pellix::model {

namespace {

// The types a tag definition may name; "bytearray" is not among them.
constexpr std::array<std::string_view, 13> kDataTypes = {"uint8",  "uint16",  "uint32", "uint64", "int8",
                                                         "int16",  "int32",   "int64",  "float",  "double",
                                                         "string", "boolean", "raw"};

// Returns the failure of a step that gives Result<>.
#define VOQ_TRY(expression)                                                             \
  do {                                                                                  \
    if (auto outcome = (expression); !outcome) return std::unexpected(outcome.error()); \
  } while (false)

// Fills the members common to a plain tag, a system tag and a list element. On an error the tag is
// left half filled, which is harmless because callers return the error and drop it. The record
// name held by the reader is what its errors show before the member, as in "Tag.prvdName".
Result<> ReadTagFields(const ObjectReader& reader, Tag& tag) {
  VOQ_TRY(reader.Text("prvdName", tag.PrvdName));
  VOQ_TRY(reader.Text("srcName", tag.SrcName));
  VOQ_TRY(reader.Text("tagName", tag.TagName));
  VOQ_TRY(reader.Text("dataType", tag.DataType));
  VOQ_TRY(reader.Unsigned("dataSize", tag.DataSize));
  VOQ_TRY(reader.Text("dataUnit", tag.DataUnit));
  VOQ_TRY(reader.Text("access", tag.Access));
  return {};
}

// The record name differs by caller so that errors give the full path. A value that is not an
// object silently yields defaults here, so callers must refuse wrong kinds first.
Result<AccessData> ReadAccessData(const JsonValue& json, std::string_view record) {
  AccessData data;
  if (!json.is_object()) return data;
  const ObjectReader reader(json, record);
  VOQ_TRY(reader.Text("prvdName", data.Prvd));
  VOQ_TRY(reader.Text("srcName", data.Source));
  VOQ_TRY(reader.Text("tagName", data.Tag));
  std::uint64_t ts = 0;
  // The timestamp is read at 64 bits, unlike dataSize, which refuses 4294967296.
  VOQ_TRY(reader.Unsigned("ts", ts, 64));
  data.Timestamp = ts;
  VOQ_TRY(reader.Text("dataType", data.DataType));
  // Any JSON kind is accepted, so there is no error to pass on; a number keeps its digits.
  reader.Any("dataValue", data.DataValue);
  return data;
}

// Writes all seven members, empty or not, and leaves the writer open so that a system tag can add
// its own before Finish.
void WriteTagFields(ObjectWriter& writer, const Tag& tag) {
  writer.Text("prvdName", tag.PrvdName)
      .Text("srcName", tag.SrcName)
      .Text("tagName", tag.TagName)
      .Text("dataType", tag.DataType)
      .Unsigned("dataSize", tag.DataSize)
      .Text("dataUnit", tag.DataUnit)
      .Text("access", tag.Access);
}

// The order decides which rule is reported: "" fails required, 129 letters fail max, a control
// character fails printascii, and "a/b" gets through to tagname. Text made only of UTF-8
// continuation bytes is not empty but counts as 0 characters, so it fails min.
void NameRules(Validation& check, std::string_view field, const std::string& value) {
  check.Field(field).Required(!value.empty()).Length(value, 1, 128).PrintableASCII(value).TagName(value);
}

void CheckTag(Validation& check, const Tag& tag) {
  NameRules(check, "PrvdName", tag.PrvdName);
  NameRules(check, "SrcName", tag.SrcName);
  NameRules(check, "TagName", tag.TagName);
  // Not guarded by an emptiness test, unlike the unit below: a tag without a type fails oneof.
  check.Field("DataType").OneOf(tag.DataType, kDataTypes);
  // 0 means no size was given and skips the rule; 4000 passes and 4001 fails.
  if (tag.DataSize != 0) check.Field("DataSize").Max(tag.DataSize, 4000);
  if (!tag.DataUnit.empty()) check.Field("DataUnit").MaxLength(tag.DataUnit, 16).PrintableASCII(tag.DataUnit);
  constexpr std::array<std::string_view, 3> kAccess = {"r", "w", "rw"};
  check.Field("Access").OneOf(tag.Access, kAccess);
}

// Failures carry the C++ field names (Prvd, Source), not the JSON ones. The data type may be empty
// here, whereas a tag definition must have one. Timestamp and DataValue have no rules.
Result<> CheckAccessData(const AccessData& data, std::string record) {
  Validation check(std::move(record));
  NameRules(check, "Prvd", data.Prvd);
  NameRules(check, "Source", data.Source);
  NameRules(check, "Tag", data.Tag);
  if (!data.DataType.empty()) check.Field("DataType").OneOf(data.DataType, kDataTypes);
  return check.Outcome();
}

}  // namespace

Result<Tag> DecodeTag(const JsonValue& json) {
  VOQ_TRY(ExpectObject(json, "model.Tag"));
  Tag tag;
  // A value that gets past ExpectObject without being an object leaves the tag at its defaults.
  if (json.is_object()) VOQ_TRY(ReadTagFields(ObjectReader(json, "Tag"), tag));
  return tag;
}

Result<SystemTag> DecodeSystemTag(const JsonValue& json) {
  VOQ_TRY(ExpectObject(json, "model.SystemTag"));
  SystemTag tag;
  if (!json.is_object()) return tag;
  const ObjectReader reader(json, "SystemTag");
  // Binds the system tag to its Tag base, so the shared members are read straight into it.
  VOQ_TRY(ReadTagFields(reader, tag));
  VOQ_TRY(reader.Unsigned("duration", tag.Duration, 64));
  reader.Any("default", tag.Default);
  return tag;
}

Result<AccessData> DecodeAccessData(const JsonValue& json) {
  VOQ_TRY(ExpectObject(json, "model.AccessData"));
  return ReadAccessData(json, "AccessData");
}

Result<AccessMethod> DecodeAccessMethod(const JsonValue& json) {
  VOQ_TRY(ExpectObject(json, "model.AccessMethod"));
  AccessMethod method;
  if (!json.is_object()) return method;
  const ObjectReader reader(json, "AccessMethod");
  VOQ_TRY(reader.Text("Method", method.Method));
  // A missing or null Data is no error at this stage; the record keeps its empty names, which
  // Validate then reports as required.
  if (const JsonValue* data = reader.Find("Data"); data != nullptr && !data->is_null()) {
    // The kind must be tested here, because ReadAccessData would turn a string or an array into
    // default data without an error.
    if (!data->is_object()) {
      return Fail("json: cannot unmarshal " + std::string(data->kind_name()) +
                  " into Go struct field AccessMethod.Data of type model.AccessData");
    }
    // Not done with VOQ_TRY, since that macro drops the value and the decoded record is needed.
    auto decoded = ReadAccessData(*data, "AccessMethod.Data");
    if (!decoded) return std::unexpected(decoded.error());
    method.Data = std::move(*decoded);
  }
  return method;
}

Result<Tags> DecodeTags(const JsonValue& json) {
  VOQ_TRY(ExpectObject(json, "model.Tags"));
  Tags tags;
  if (!json.is_object()) return tags;
  const ObjectReader reader(json, "Tags");
  const JsonValue* list = reader.Find("data");
  // Leaves List unset, the state that Validate reports as a missing list.
  if (list == nullptr || list->is_null()) return tags;
  if (!list->is_array()) {
    return Fail("json: cannot unmarshal " + std::string(list->kind_name()) +
                " into Go struct field Tags.data of type []model.Tag");
  }
  // Set before the loop so that "[]" gives a list that is present but empty, which passes
  // validation.
  tags.List.emplace();
  for (const auto& element : list->array()) {
    // A null element becomes a default tag and is still appended, so positions in the list match
    // the input. Another kind that is not an object fails the whole decode.
    Tag tag;
    if (element.is_object()) {
      VOQ_TRY(ReadTagFields(ObjectReader(element, "Tags.data"), tag));
    } else if (!element.is_null()) {
      return Fail("json: cannot unmarshal " + std::string(element.kind_name()) +
                  " into Go struct field Tags.data of type model.Tag");
    }
    tags.List->push_back(std::move(tag));
  }
  return tags;
}

std::string ToJSON(const Tag& tag) {
  ObjectWriter writer;
  WriteTagFields(writer, tag);
  return writer.Finish();
}

// Chosen by static type: a system tag passed as a const Tag& takes the overload above and loses
// its duration and default.
std::string ToJSON(const SystemTag& tag) {
  ObjectWriter writer;
  WriteTagFields(writer, tag);
  if (tag.Duration != 0) writer.Unsigned("duration", tag.Duration);
  // Only null is left out; a default of 0, false or "" is a real value and is written.
  if (!tag.Default.is_null()) writer.Value("default", tag.Default);
  return writer.Finish();
}

std::string ToJSON(const AccessData& data) {
  return ObjectWriter()
      .Text("prvdName", data.Prvd)
      .Text("srcName", data.Source)
      .Text("tagName", data.Tag)
      .Unsigned("ts", data.Timestamp)
      .Text("dataType", data.DataType)
      .Value("dataValue", data.DataValue)
      .Finish();
}

std::string ToJSON(const AccessMethod& method) {
  // The inner record is already JSON text, so it goes in with Raw; Text would turn it into a
  // quoted string.
  return ObjectWriter().Text("Method", method.Method).Raw("Data", ToJSON(method.Data)).Finish();
}

std::string ToJSON(const Tags& tags) {
  // An unset list is written as null, not [], so decoding the output gives an unset list again.
  if (!tags.List) return ObjectWriter().Raw("data", "null").Finish();
  std::string list = "[";
  for (const auto& tag : *tags.List) {
    // The opening bracket makes the size 1 before the first element, so the comma starts with the
    // second.
    if (list.size() > 1) list += ',';
    list += ToJSON(tag);
  }
  list += ']';
  return ObjectWriter().Raw("data", list).Finish();
}

Result<> Validate(const Tag& tag) {
  Validation check("Tag");
  CheckTag(check, tag);
  return check.Outcome();
}

Result<> Validate(const SystemTag& tag) {
  // The shared fields live in the Tag base, hence keys such as "SystemTag.Tag.Access". Duration
  // and Default are not checked.
  Validation check("SystemTag.Tag");
  CheckTag(check, tag);
  return check.Outcome();
}

Result<> Validate(const AccessData& data) {
  return CheckAccessData(data, "AccessData");
}

Result<> Validate(const AccessMethod& method) {
  // Checks the data alone; no rule is applied to Method.
  return CheckAccessData(method.Data, "AccessMethod.Data");
}

Result<> Validate(const Tags& tags) {
  Validation check("Tags");
  // Tests presence only; the rules for a single tag are in Validate(const Tag&).
  check.Field("List").Required(tags.List.has_value());
  return check.Outcome();
}

#undef VOQ_TRY

}  // namespace voq::corvane::pellix::model
