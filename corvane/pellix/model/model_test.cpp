/*
 * Tests the tag records from both ends: JSON text is parsed, decoded into a record and written
 * back, and records built in code are passed to Validate. Errors are compared as whole strings, so
 * the wording, the path to the field and the order of the lines are all part of the contract. The
 * helpers build a passing tag and the expected message lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "corvane/pellix/model/tag.h"
#include "corvane/pellix/model/validation.h"

namespace voq::corvane::pellix::model {
namespace {

// A passing result becomes the empty string, so one string comparison covers both success and the
// exact failure text.
std::string Failure(const Result<>& result) {
  return result ? std::string() : result.error().message();
}

// Repeats the format of Validation::Rule by hand; a change to the wording there has to be made
// here too.
std::string Line(const std::string& key, const std::string& field, const std::string& rule) {
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the '" + rule + "' tag";
}

// Passes every rule, so a test that alters one field knows where a failure comes from. Values
// follow the declaration order of Tag.
Tag ValidTag() {
  return Tag{"modbus", "dev-1", "temp.in~_x", "float", 4, "degC", "rw"};
}

TEST(ModelTest, TheTagnameRule) {
  struct Case {
    std::string name;
    bool passes;
  };
  // 128 and 129 characters sit on either side of the length limit. The accented letter fails
  // because its two UTF-8 bytes are outside the allowed ASCII set, not because of its length.
  const Case cases[] = {
      {std::string(128, 'a'), true},
      {"Az09~._-", true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a+b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateName(c.name), c.passes) << c.name;
  // The JsonValue overload must reject by kind before it looks at text: a number and a null both
  // fail.
  EXPECT_TRUE(ValidateName(JsonValue("ok")));
  EXPECT_FALSE(ValidateName(JsonValue::Int(5)));
  EXPECT_FALSE(ValidateName(JsonValue()));
}

TEST(ModelTest, TagFieldRules) {
  struct Case {
    const char* what;
    void (*change)(Tag&);
    std::string failure;
  };
  // Which rule is named matters as much as the failure, since a field reports its first failed
  // rule. "a/b" is printable and so reaches tagname, while "a\x01" stops at printascii. An empty
  // unit and a size of 0 pass because their rules are skipped.
  const Case cases[] = {
      {"valid", [](Tag&) {}, ""},
      {"no unit, no size", [](Tag& t) { t.DataUnit.clear(), t.DataSize = 0; }, ""},
      {"size 4000", [](Tag& t) { t.DataSize = 4000; }, ""},
      {"size 4001", [](Tag& t) { t.DataSize = 4001; }, Line("Tag.DataSize", "DataSize", "max")},
      {"bytearray", [](Tag& t) { t.DataType = "bytearray"; }, Line("Tag.DataType", "DataType", "oneof")},
      {"no type", [](Tag& t) { t.DataType.clear(); }, Line("Tag.DataType", "DataType", "oneof")},
      {"access x", [](Tag& t) { t.Access = "x"; }, Line("Tag.Access", "Access", "oneof")},
      {"long unit", [](Tag& t) { t.DataUnit = std::string(17, 'u'); }, Line("Tag.DataUnit", "DataUnit", "max")},
      {"unit tab", [](Tag& t) { t.DataUnit = "a\tb"; }, Line("Tag.DataUnit", "DataUnit", "printascii")},
      {"no provider", [](Tag& t) { t.PrvdName.clear(); }, Line("Tag.PrvdName", "PrvdName", "required")},
      {"long source", [](Tag& t) { t.SrcName = std::string(129, 's'); }, Line("Tag.SrcName", "SrcName", "max")},
      {"slash", [](Tag& t) { t.TagName = "a/b"; }, Line("Tag.TagName", "TagName", "tagname")},
      {"control", [](Tag& t) { t.TagName = "a\x01"; }, Line("Tag.TagName", "TagName", "printascii")},
      {"two fields",
       [](Tag& t) {
         // A space is printable, so "a b" gets as far as tagname. The lines follow the order in
         // which CheckTag visits the fields, PrvdName before Access.
         t.PrvdName = "a b";
         t.Access.clear();
       },
       Line("Tag.PrvdName", "PrvdName", "tagname") + "\n" + Line("Tag.Access", "Access", "oneof")},
  };
  for (const auto& c : cases) {
    // A fresh tag for each case keeps one change from leaking into the next.
    Tag tag = ValidTag();
    c.change(tag);
    EXPECT_EQ(Failure(Validate(tag)), c.failure) << c.what;
  }
}

TEST(ModelTest, NestedRecordsNameTheirPath) {
  SystemTag system;
  // Assigns the base part alone; Duration and Default keep their initial values.
  static_cast<Tag&>(system) = ValidTag();
  system.Access = "rx";
  EXPECT_EQ(Failure(Validate(system)), Line("SystemTag.Tag.Access", "Access", "oneof"));

  // The empty third value is the tag name and "bytearray" is the data type, so two fields fail and
  // the names before them pass.
  AccessMethod method{"write", AccessData{"p", "s", "", 0, "bytearray", JsonValue::Int(1)}};
  EXPECT_EQ(Failure(Validate(method)), Line("AccessMethod.Data.Tag", "Tag", "required") + "\n" +
                                           Line("AccessMethod.Data.DataType", "DataType", "oneof"));
  method.Data.Tag = "t";
  method.Data.DataType.clear();  // optional
  EXPECT_EQ(Failure(Validate(method)), "");
}

TEST(ModelTest, TagsNeedTheirList) {
  // Dereferences the parse result unchecked, so the texts given to it must be valid JSON.
  const auto decode = [](const char* text) { return DecodeTags(*JsonValue::Parse(text)); };
  // A missing list and a null list both leave the optional unset and fail; an empty array sets it
  // and passes.
  EXPECT_EQ(Failure(Validate(*decode("{}"))), Line("Tags.List", "List", "required"));
  EXPECT_EQ(Failure(Validate(*decode(R"({"data":null})"))), Line("Tags.List", "List", "required"));
  EXPECT_EQ(Failure(Validate(*decode(R"({"data":[]})"))), "");
  const auto two = decode(R"({"data":[{"prvdName":"p"},{"tagName":"t"}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->List->size(), 2u);
  // Members absent from the input are written back with their defaults, not left out.
  EXPECT_EQ(
      ToJSON(*two),
      R"({"data":[{"prvdName":"p","srcName":"","tagName":"","dataType":"","dataSize":0,"dataUnit":"","access":""},)"
      R"({"prvdName":"","srcName":"","tagName":"t","dataType":"","dataSize":0,"dataUnit":"","access":""}]})");
}

TEST(ModelTest, DecodingLikeAStructDecoder) {
  // PRVDNAME still fills prvdName, the unknown member is ignored, and the missing dataUnit stays
  // empty.
  const auto tag = DecodeTag(*JsonValue::Parse(
      R"({"PRVDNAME":"p","srcName":"s","tagName":"t","dataType":"int8","dataSize":1,"access":"r","extra":1})"));
  ASSERT_TRUE(tag) << tag.error().message();
  EXPECT_EQ(*tag, (Tag{"p", "s", "t", "int8", 1, "", "r"}));

  struct Case {
    const char* json;
    const char* error;
  };
  // A wrong kind is reported by kind alone, a number out of range with its text: 4294967296 is
  // 2^32, one more than a uint32 holds. The array fails before any member is read, so its message
  // names the type instead of a field.
  const Case cases[] = {
      {R"({"prvdName":5})", "json: cannot unmarshal number into Go struct field Tag.prvdName of type string"},
      {R"({"dataSize":-1})", "json: cannot unmarshal number -1 into Go struct field Tag.dataSize of type uint32"},
      {R"({"dataSize":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Tag.dataSize of type uint32"},
      {R"({"dataSize":"4"})", "json: cannot unmarshal string into Go struct field Tag.dataSize of type uint32"},
      {R"([1])", "json: cannot unmarshal array into Go value of type model.Tag"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeTag(*JsonValue::Parse(c.json));
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().message(), c.error);
  }
}

TEST(ModelTest, SystemTagsAndAccessRecordsRoundTrip) {
  const auto system = DecodeSystemTag(*JsonValue::Parse(
      R"({"prvdName":"system","srcName":"cpu","tagName":"load","dataType":"double","dataSize":8,"dataUnit":"%",)"
      R"("access":"r","duration":1000,"default":0.5})"));
  ASSERT_TRUE(system) << system.error().message();
  EXPECT_EQ(system->Duration, 1000u);
  EXPECT_EQ(system->Default.number_text(), "0.5");
  EXPECT_EQ(ToJSON(*system),
            R"({"prvdName":"system","srcName":"cpu","tagName":"load","dataType":"double","dataSize":8,)"
            R"("dataUnit":"%","access":"r","duration":1000,"default":0.5})");
  // Zero and null are the values at which the two optional members are left out.
  SystemTag bare;
  EXPECT_EQ(ToJSON(bare).find("duration"), std::string::npos);
  EXPECT_EQ(ToJSON(bare).find("default"), std::string::npos);

  // The dataValue has 21 digits, more than a 64-bit integer can hold, so it survives only as
  // number text.
  const auto method = DecodeAccessMethod(*JsonValue::Parse(
      R"({"Method":"write","Data":{"prvdName":"p","srcName":"s","tagName":"t","ts":17,"dataValue":123456789012345678901}})"));
  ASSERT_TRUE(method) << method.error().message();
  EXPECT_EQ(method->Data.Timestamp, 17u);
  EXPECT_EQ(ToJSON(*method),
            R"({"Method":"write","Data":{"prvdName":"p","srcName":"s","tagName":"t","ts":17,"dataType":"",)"
            R"("dataValue":123456789012345678901}})");
  EXPECT_EQ(ErrTagNotExist.message(), "tag not exist");
}

}  // namespace
}  // namespace voq::corvane::pellix::model
