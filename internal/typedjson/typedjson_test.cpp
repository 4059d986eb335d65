/*
 * Pins down which values Read() and the form readers accept and the exact text of their refusals.
 * The JSON cases go mostly through Connection, whose three nested members cover the three types a
 * target can store. Accepted values are compared with the optionals, refused ones with the whole
 * error message, so a change of wording in the reader shows up here too.
 */
#include "internal/typedjson/typedjson.h"

#include <gtest/gtest.h>

#include <string>

namespace voq::internal::typedjson {
namespace {

// Read() leaves the target of an absent member as it was, so each body gets a fresh Connection; a
// reused one could show values of an earlier body.
struct Connection {
  std::optional<bool> enable;
  std::optional<std::int64_t> delay;
  std::optional<std::string> target;

  Result<> read(std::string_view body) {
    return Read(
        body,
        {{"connection.enable", &enable}, {"connection.retryDelaySec", &delay}, {"connection.jexTarget", &target}});
  }
};

TEST(TypedJSONTest, MembersOfTheirTypeAreReadAndAbsentOnesStayEmpty) {
  Connection read;
  ASSERT_TRUE(read.read(R"({"connection":{"enable":false,"retryDelaySec":-3,"jexTarget":"st\u0061ge"},"x":1})"));
  // An empty optional is not equal to false, so this also proves that the member was found.
  EXPECT_EQ(read.enable, false);
  EXPECT_EQ(read.delay, -3);
  EXPECT_EQ(read.target, "stage");

  Connection partial;
  // The largest value that fits in 64 signed bits; the table of refusals below has the number one
  // above it.
  ASSERT_TRUE(partial.read(R"({"connection":{"retryDelaySec":9223372036854775807}})"));
  EXPECT_FALSE(partial.enable);
  EXPECT_EQ(partial.delay, INT64_MAX);
  EXPECT_FALSE(partial.target);

  // The first of two members of one name counts, as for every path reader of the agent.
  Connection twice;
  // The second "enable" is not even checked for its type. With the order reversed, the wrong one
  // comes first and is refused.
  ASSERT_TRUE(twice.read(R"({"connection":{"enable":true,"enable":"yes"}})"));
  EXPECT_EQ(twice.enable, true);
  EXPECT_FALSE(twice.read(R"({"connection":{"enable":"yes","enable":true}})"));

  // A type alone is checked without reading the value.
  EXPECT_TRUE(Read(R"({"profile":"AAAA","enable":true})", {{"profile", Kind::String}, {"enable", Kind::Boolean}}));
  const auto profile = Read(R"({"profile":12})", {{"profile", Kind::String}});
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message(), "invalid profile: need a string, got 12");
  const auto count = Read(R"({"count":"12"})", {{"count", Kind::Integer}});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), R"(invalid count: need an integer, got "12")");

  // A body that is no object holds no members.
  for (const char* body : {"", "[]", "null", "\"connection\"", "{", "{\"connection\":{\"enable\":\"yes\"}"}) {
    Connection none;
    EXPECT_TRUE(none.read(body)) << body;
    EXPECT_FALSE(none.enable || none.delay || none.target) << body;
  }
}

TEST(TypedJSONTest, AValueOfAnotherTypeIsRefusedByNameAndType) {
  // Each row pairs a body with its full message. 5.0 and 1e3 are refused although their values are
  // whole, since the text as written is what counts. Where "connection" itself is no object, the
  // message names only that part of the path. In the last row the string is 43 characters plus two
  // quotes, 45 bytes, of which the first 40 are shown: the opening quote and 39 digits.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"connection":{"enable":"yes"}})", R"(invalid connection.enable: need a boolean, got "yes")"},
      {R"({"connection":{"enable":"True"}})", R"(invalid connection.enable: need a boolean, got "True")"},
      {R"({"connection":{"enable":null}})", "invalid connection.enable: need a boolean, got null"},
      {R"({"connection":{"enable":2}})", "invalid connection.enable: need a boolean, got 2"},
      {R"({"connection":{"enable":0}})", "invalid connection.enable: need a boolean, got 0"},
      {R"({"connection":{"enable":{}}})", "invalid connection.enable: need a boolean, got an object"},
      {R"({"connection":{"retryDelaySec":"5"}})", R"(invalid connection.retryDelaySec: need an integer, got "5")"},
      {R"({"connection":{"retryDelaySec":1.5}})", "invalid connection.retryDelaySec: need an integer, got 1.5"},
      {R"({"connection":{"retryDelaySec":5.0}})", "invalid connection.retryDelaySec: need an integer, got 5.0"},
      {R"({"connection":{"retryDelaySec":1e3}})", "invalid connection.retryDelaySec: need an integer, got 1e3"},
      {R"({"connection":{"retryDelaySec":9223372036854775808}})",
       "invalid connection.retryDelaySec: need an integer, got 9223372036854775808"},
      {R"({"connection":{"retryDelaySec":true}})", "invalid connection.retryDelaySec: need an integer, got true"},
      {R"({"connection":{"retryDelaySec":[5]}})", "invalid connection.retryDelaySec: need an integer, got an array"},
      {R"({"connection":{"jexTarget":5}})", "invalid connection.jexTarget: need a string, got 5"},
      {R"({"connection":{"jexTarget":null}})", "invalid connection.jexTarget: need a string, got null"},
      {R"({"connection":"on"})", R"(invalid connection: need an object, got "on")"},
      {R"({"connection":null})", "invalid connection: need an object, got null"},
      {R"({"connection":[true]})", "invalid connection: need an object, got an array"},
      // A long value is shown by its beginning.
      {R"({"connection":{"enable":"0123456789012345678901234567890123456789xyz"}})",
       R"(invalid connection.enable: need a boolean, got "012345678901234567890123456789012345678... (45 bytes))"},
  };
  for (const auto& c : cases) {
    Connection read;
    const auto result = read.read(c.body);
    // Must stop the test on failure, as error() may not be called on a result that holds a value.
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.error) << c.body;
  }
}

TEST(TypedJSONTest, FormFieldsAreReadAsTheirSettingsType) {
  EXPECT_EQ(FormBoolean("enable", "true"), true);
  EXPECT_EQ(FormBoolean("enable", "false"), false);
  for (const char* text : {"", "yes", "on", "1", "True", "TRUE", " true"}) {
    const auto read = FormBoolean("enable", text);
    ASSERT_FALSE(read) << text;
    // The texts are short and hold nothing that needs escaping, so plain quotes around them give
    // the expected message.
    EXPECT_EQ(read.error().message(), std::string("invalid enable: need true or false, got \"") + text + "\"");
  }
  EXPECT_EQ(FormInteger("retryDelaySec", "5"), 5);
  // A form field may carry a plus sign, which a JSON number cannot.
  EXPECT_EQ(FormInteger("retryDelaySec", "+5"), 5);
  EXPECT_EQ(FormInteger("retryDelaySec", "-5"), -5);
  // "" and "+" have no digits; "5.0", "5s" and "0x10" leave text over after the 5 or the 0; a
  // leading space is not skipped; twenty nines do not fit in 64 bits.
  for (const char* text : {"", "abc", "5.0", "5s", " 5", "0x10", "+", "99999999999999999999"}) {
    const auto read = FormInteger("retryDelaySec", text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), std::string("invalid retryDelaySec: need an integer, got \"") + text + "\"");
  }
}

}  // namespace
}  // namespace voq::internal::typedjson
