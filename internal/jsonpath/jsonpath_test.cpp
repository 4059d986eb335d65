/*
 * Pins reads, conversions, edits and deletions by path to written-out inputs and exact results.
 * Most tests run a table of rows, with SCOPED_TRACE naming the row that failed. Path reads mostly
 * share kDocument, whose static storage keeps the returned views valid, while the edit tests bring
 * small documents of their own. Edited text is compared as bytes and not as parsed JSON, so a
 * change in white space, member order or number spelling fails too.
 */
#include "internal/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace voq::internal::jsonpath {
namespace {

// A Value views the text it came from: a temporary std::string must not be accepted.
template <class T>
concept Readable = requires(T&& text) {
  // Forwarding keeps the kind of argument: T = std::string tries the call with a temporary, T =
  // std::string& with a named string. Choosing a deleted overload makes the concept false instead
  // of stopping the build.
  Get(std::forward<T>(text), std::string_view("a"));
};
static_assert(!Readable<std::string>);
static_assert(Readable<std::string&>);
static_assert(Readable<const std::string&>);
static_assert(Readable<std::string_view>);
// This relies on the separate const char* overload. Without it, a literal would convert equally
// well to a string_view and to a temporary std::string, and the call would be ambiguous.
static_assert(Readable<const char*>);

const char* const kDocument = R"({
  "name": {"first": "Tom", "last": "Anderson"},
  "age": 37,
  "children": ["Sara", "Alex", "Jack"],
  "fav.movie": "Deer Hunter",
  "friends": [
    {"first": "James", "last": "Murphy", "nets": ["ig", "fb"]},
    {"first": "Roger", "last": "Craig"}
  ],
  "0": "zero",
  "#": "hash",
  "a\\b": 1,
  "q\"k": "quoted key",
  "esc\u0041pe": "escaped key",
  "uni": "caf\u00e9 \ud83d\ude00 \ud800 \udc00x \/\t",
  "empty": {},
  "nil": null, "t": true, "f": false,
  "num": -12.50e1,
  "nested": [[1, [2, 3]], []],
  "state": {"desired": {"x": 1,  "y" : [ ]}},
  "holder": {"": "empty name"}
})";

// Rows worth knowing before a change: children.01 reads element 1, since leading zeros are
// allowed; children.-1 is missing, since "-1" has a meaning only for edits; and friends.#.first is
// missing, since "#" counts only as the last segment. In uni the surrogate pair becomes one
// character, while each lone half becomes U+FFFD.
TEST(JsonPathGet, PathSyntax) {
  struct Case {
    std::string path;
    bool exists;
    // A missing value is expected to have type Null as well, with empty raw text.
    Type type;
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"name.last", true, Type::String, R"("Anderson")", "Anderson"},
      {"age", true, Type::Number, "37", "37"},
      {"children.1", true, Type::String, R"("Alex")", "Alex"},
      {"children.3", false, Type::Null, "", ""},
      {"children.#", true, Type::Number, "3", "3"},
      {"children.-1", false, Type::Null, "", ""},
      {"children.01", true, Type::String, R"("Alex")", "Alex"},
      {"fav\\.movie", true, Type::String, R"("Deer Hunter")", "Deer Hunter"},
      {"fav.movie", false, Type::Null, "", ""},
      {"friends.0.nets.1", true, Type::String, R"("fb")", "fb"},
      {"friends.1.last", true, Type::String, R"("Craig")", "Craig"},
      {"friends.#", true, Type::Number, "2", "2"},
      {"friends.#.first", false, Type::Null, "", ""},
      {"0", true, Type::String, R"("zero")", "zero"},  // digits name a member on an object
      {"#", true, Type::String, R"("hash")", "hash"},
      {"a\\\\b", true, Type::Number, "1", "1"},
      {"q\"k", true, Type::String, R"("quoted key")", "quoted key"},
      {"escApe", true, Type::String, R"("escaped key")", "escaped key"},
      {"uni", true, Type::String, R"("caf\u00e9 \ud83d\ude00 \ud800 \udc00x \/\t")",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbdx /\t"},
      {"empty", true, Type::JSON, "{}", "{}"},
      {"nil", true, Type::Null, "null", ""},
      {"t", true, Type::True, "true", "true"},
      {"f", true, Type::False, "false", "false"},
      {"num", true, Type::Number, "-12.50e1", "-12.50e1"},
      {"nested.0.1.1", true, Type::Number, "3", "3"},
      {"nested.1", true, Type::JSON, "[]", "[]"},
      {"nested.1.#", true, Type::Number, "0", "0"},
      {"state.desired", true, Type::JSON, R"({"x": 1,  "y" : [ ]})", R"({"x": 1,  "y" : [ ]})"},
      {"state.desired.y", true, Type::JSON, "[ ]", "[ ]"},
      {".", false, Type::Null, "", ""},
      {"", false, Type::Null, "", ""},
      {"name.", false, Type::Null, "", ""},
      {"name.first.x", false, Type::Null, "", ""},
      {"age.0", false, Type::Null, "", ""},
      {"missing.deeper", false, Type::Null, "", ""},
      {"holder.", true, Type::String, R"("empty name")", "empty name"},  // the empty member name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Value value = Get(kDocument, c.path);
    // Only this flag and raw tell a literal null from a missing value: nil and children.3 agree in
    // type and in str().
    EXPECT_EQ(value.exists, c.exists);
    EXPECT_EQ(value.type, c.type);
    EXPECT_EQ(value.raw, c.raw);
    EXPECT_EQ(value.str(), c.text);
  }
}

// Numbers too large for int64 clamp to its nearest limit, and fractions are cut toward zero, so
// -1.9 gives -1. A string converts only when all of it is a number: "42" gives 42 and "4x" gives
// 0. As a boolean, "T" is true but "42" and "yes" are not.
TEST(JsonPathGet, ConversionsFollowGjson) {
  struct Case {
    std::string raw;
    std::int64_t integer;
    double number;
    bool boolean;
  };
  const Case cases[] = {
      {"37", 37, 37, true},
      {"1.9", 1, 1.9, true},
      {"-1.9", -1, -1.9, true},
      {"0", 0, 0, false},
      {"9007199254740993", 9007199254740993LL, 9007199254740992.0, true},  // exact past 2^53
      {"12345678901234567890", std::numeric_limits<std::int64_t>::max(), 12345678901234567890.0, true},
      {"-1e400", std::numeric_limits<std::int64_t>::min(), -std::numeric_limits<double>::infinity(), true},
      {"1e-400", 0, 0, false},
      {R"("42")", 42, 42, false},
      {R"("-7")", -7, -7, false},
      {R"("4x")", 0, 0, false},
      {R"("2.5")", 0, 2.5, false},
      {R"("true")", 0, 0, true},
      {R"("T")", 0, 0, true},
      {R"("yes")", 0, 0, false},
      {"true", 1, 1, true},
      {"false", 0, 0, false},
      {"null", 0, 0, false},
      {"{}", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The value views c.raw, which lives in the table and so outlasts it.
    const Value value = Parse(c.raw);
    ASSERT_TRUE(value.exists);
    EXPECT_EQ(value.int_value(), c.integer);
    // The comparison is exact on purpose: 9007199254740993 has to round to the neighbouring double
    // here while int_value above keeps its last digit, and -1e400 has to be minus infinity.
    EXPECT_EQ(value.number(), c.number);
    EXPECT_EQ(value.boolean(), c.boolean);
  }
  // A default Value is a missing one; its conversions give zero and empty text instead of failing.
  const Value missing;
  EXPECT_EQ(missing.int_value(), 0);
  EXPECT_EQ(missing.str(), "");
  EXPECT_FALSE(missing.is_object());
}

TEST(JsonPathGet, ValidatesTheWholeDocument) {
  // The last row passes its length because a NUL follows the seven characters of {"a":1}; a
  // constructor without the length would stop there and leave a valid document.
  const std::vector<std::string> invalid = {
      "",
      "   ",
      "{",
      R"({"a":1,})",
      "[1,]",
      R"({"a" 1})",
      R"({"a":1}})",
      R"({"a":1} {})",
      "[1 2]",
      "01",
      "1.",
      "-",
      ".5",
      "1e",
      "tru",
      "nul",
      "NaN",
      "'a'",
      R"("abc)",
      R"("\x")",
      R"("\u12G4")",
      R"("\)",
      "\"a\x01b\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",          // overlong
      "\"\xed\xa0\x80\"",      // an encoded surrogate
      "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xe2\x82\"",          // cut short
      std::string("{\"a\":1}\0", 8),
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Valid(text));
    EXPECT_FALSE(Parse(text).exists);
    EXPECT_FALSE(Get(text, "a").exists);
    // Set takes the two blank rows as {} and would succeed, so x, which is no JSON, stands in for
    // them.
    EXPECT_FALSE(Set(text.empty() || text == "   " ? "x" : text, "a", "1").has_value());
    // Delete returns blank text unchanged, so those rows have no error to look at.
    if (!text.empty() && text != "   ") {
      EXPECT_EQ(Delete(text, "a").error().message(), "invalid json");
    }
  }
  // Covers white space around the top value, multi-byte characters and scalars at the top, none of
  // which may be refused.
  const std::vector<std::string> valid = {
      "1",           "-0.5e-3", "[]", "{}", " \t\r\n{\"a\":[1,2,{\"b\":null}]}\n", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"",
      R"("\ud800")",  // a lone surrogate escape is accepted and reads as U+FFFD, as in Go
  };
  for (const auto& text : valid) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Valid(text));
  }
  // Whatever follows the value that was found still has to be right.
  EXPECT_FALSE(Get(R"({"a":1,"b":[})", "a").exists);
}

// Checks the depth limit from both sides, for arrays and for objects: 10000 levels pass and 10001
// do not.
TEST(JsonPathGet, NestingIsBoundedWithoutRecursion) {
  // Opens and closes the given number of arrays, so nested(2) is [[]].
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Valid(nested(10000)));
  EXPECT_FALSE(Valid(nested(10001)));
  // Far deeper than any stack would survive if the walk recursed.
  const std::string hostile(4 << 20, '[');
  // These four million brackets are never closed, so the text is invalid in any case. What counts
  // is that each call returns at all instead of exhausting the stack.
  EXPECT_FALSE(Valid(hostile));
  EXPECT_FALSE(Get(hostile, "0.0").exists);
  EXPECT_FALSE(Set(hostile, "0", "1").has_value());
  // The member a adds one level around the value, so depth 10000 would become 10001 and is
  // refused, while 9999 below lands exactly on the limit.
  EXPECT_FALSE(Set("{}", "a", nested(10000)).has_value());
  EXPECT_EQ(Set("{}", "a", nested(9999)).value(), "{\"a\":" + nested(9999) + "}");
  // Wraps the scalar 1 in the given number of objects, so objects(2) is {"a":{"a":1}}. The scalar
  // itself adds no level.
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  EXPECT_TRUE(Valid(objects(10000)));
  EXPECT_FALSE(Valid(objects(10001)));
}

// Shows how array() and for_each treat values that are not arrays: an object or scalar counts as a
// single element, null and missing values as none.
TEST(JsonPathValue, ArraysAndIteration) {
  const Value friends = Get(kDocument, "friends");
  ASSERT_TRUE(friends.is_array());
  const auto elements = friends.array();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_TRUE(elements[0].is_object());
  EXPECT_EQ(elements[1].get("first").str(), "Roger");
  EXPECT_EQ(Get(kDocument, "name").array().size(), 1u);  // an object stands for itself
  EXPECT_EQ(Get(kDocument, "age").array().size(), 1u);
  EXPECT_TRUE(Get(kDocument, "nil").array().empty());
  EXPECT_TRUE(Get(kDocument, "nope").array().empty());

  // A vector of pairs keeps the order of the calls, so the comparison also checks that members
  // arrive in document order.
  std::vector<std::pair<std::string, std::string>> members;
  Get(kDocument, "name").for_each([&](const Value& key, const Value& value) {
    EXPECT_EQ(key.type, Type::String);
    members.emplace_back(key.str(), value.str());
  });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"first", "Tom"}, {"last", "Anderson"}}));

  // For an array the key is the element's index. The callback returns a bool here, where false
  // ends the walk; callbacks that return nothing see every entry.
  std::vector<std::int64_t> indexes;
  Get(kDocument, "children").for_each([&](const Value& key, const Value&) {
    indexes.push_back(key.int_value());
    return indexes.size() < 2;  // stops after the second
  });
  // The array has three elements, so a third index here would mean that the stop was ignored.
  EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1}));

  // A scalar is visited once as itself, with a missing key because it has neither name nor index.
  int calls = 0;
  Get(kDocument, "age").for_each([&](const Value& key, const Value& value) {
    ++calls;
    EXPECT_FALSE(key.exists);
    EXPECT_EQ(value.raw, "37");
  });
  EXPECT_EQ(calls, 1);
}

// The count is not written anywhere in the document, so its raw text cannot be a view of it like
// that of other values.
TEST(JsonPathValue, CountOwnsItsTextAcrossCopies) {
  // Declared outside the block so that it is read after both the document and the Value it was
  // copied from are gone.
  Value copy;
  {
    std::string list = "[0";
    // The list starts with one element and gains 1233 more, which makes 1234.
    for (int i = 1; i < 1234; ++i) list += ",0";
    list += "]";
    Value count = Get(list, "#");
    copy = count;
    // Moving comes after copying, so the copy must not depend on what count still holds.
    const Value moved = std::move(count);
    EXPECT_EQ(moved.raw, "1234");
  }
  EXPECT_EQ(copy.raw, "1234");
  EXPECT_EQ(copy.int_value(), 1234);
}

// Among the rows, l.-1.b appends a new element {"b":2} and does not step into the last one, unlike
// Delete, where "-1" names the last element. With duplicate members just the first changes, and a
// new name such as x<y" is written escaped.
TEST(JsonPathSet, EditsInPlace) {
  struct Case {
    std::string json;
    std::string path;
    // JSON text and not a plain string, so a string value carries its own quotes.
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1})", "a", "2", R"({"a":2})"},
      {R"({ "a" : 1 , "b":2 })", "a", R"("x")", R"({ "a" : "x" , "b":2 })"},
      {R"({"a":1})", "b", "2", R"({"a":1,"b":2})"},
      {"{\n  \"a\": 1\n}", "b", "2", "{\n  \"a\": 1,\"b\":2\n}"},
      {"{ }", "a", "1", R"({"a":1 })"},
      {"", "a", "1", R"({"a":1})"},
      {" \n", "a.b", "1", R"({"a":{"b":1}})"},
      {"{}", "a.b.c", "1", R"({"a":{"b":{"c":1}}})"},
      {R"({"a":{}})", "a.b", "1", R"({"a":{"b":1}})"},
      {R"({"a":1})", "a.b", "2", R"({"a":{"b":2}})"},  // a scalar in the way gives way
      {R"({"a":"s"})", "a.0", "2", R"({"a":[2]})"},
      {"5", "a", "1", R"({"a":1})"},
      {R"({"l":[1,2]})", "l.1", "5", R"({"l":[1,5]})"},
      {R"({"l":[1,2]})", "l.2", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1,2]})", "l.-1", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1,2]})", "l.4", "3", R"({"l":[1,2,null,null,3]})"},
      {R"({"l":[ ]})", "l.0", "3", R"({"l":[3 ]})"},
      {R"({"l":[]})", "l.2", "3", R"({"l":[null,null,3]})"},
      {R"({"l":[{"a":1}]})", "l.0.b", "2", R"({"l":[{"a":1,"b":2}]})"},
      {R"({"l":[{"a":1}]})", "l.-1.b", "2", R"({"l":[{"a":1},{"b":2}]})"},
      {"{}", "a.0.b", "1", R"({"a":[{"b":1}]})"},
      {"{}", "a.2", "1", R"({"a":[null,null,1]})"},
      {"{}", "a.-1", "1", R"({"a":[1]})"},
      {R"({"0":1})", "0", "2", R"({"0":2})"},
      {"{}", "0", "1", R"({"0":1})"},
      {R"({"a.b":1})", "a\\.b", "2", R"({"a.b":2})"},
      {"{}", "a\\.b.c", "1", R"({"a.b":{"c":1}})"},
      {R"({"q\"k":1})", "q\"k", "2", R"({"q\"k":2})"},
      {"{}", "x<y\"", "1", R"({"x\u003cy\"":1})"},
      {R"({"a":1,"a":2})", "a", "3", R"({"a":3,"a":2})"},
      {R"({"a":1})", "a", " [1, 2] ", R"({"a":[1, 2]})"},
      {"[1,2]", "0", "9", "[9,2]"},
      {"[1,2]", "-1", "3", "[1,2,3]"},
      {"  {\"a\":1}  ", "a", "2", "  {\"a\":2}  "},
      {R"({"s":{"d":{"x":1}}})", "s.d", R"({"y":2})", R"({"s":{"d":{"y":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " / " + c.path);
    // Being a std::string, c.raw goes to the overload for raw JSON text.
    const auto got = Set(c.json, c.path, c.raw);
    // Reading the result of a failed Set is not allowed, so the test ends here with its message.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The exact message is compared because it tells which check refused. Set looks at the path first,
// then the value, then the document, and at array indexes only while walking.
TEST(JsonPathSet, Refusals) {
  struct Case {
    std::string json;
    std::string path;
    std::string raw;
    std::string error;
  };
  // The padding limit is 100000 nulls, so index 100001 in an empty array is one too many. In
  // a.60000.60000 each array alone would fit, but together they need 120000. The longest path
  // spends nothing on l.1, then 99999 on the next array, and fails on the one after with a single
  // null left.
  const Case cases[] = {
      {"{}", "", "1", "path cannot be empty"},
      {"{}", "a", "{", "invalid json value"},
      {"{}", "a", "1 2", "invalid json value"},
      {"{}", "a", "", "invalid json value"},
      {"{", "a", "1", "invalid json"},
      {R"({"l":[1]})", "l.x", "1", "cannot set array element for non-numeric key 'x'"},
      {R"({"l":[1]})", "l.#", "1", "cannot set array element for non-numeric key '#'"},
      {R"({"l":[]})", "l.100001", "1", "array index out of range"},
      {R"({"l":[]})", "l.99999999999999999999999", "1", "array index out of range"},
      {"{}", "a.100001", "1", "array index out of range"},
      // The padding bound holds for the whole call, not for each array the path makes.
      {"{}", "a.60000.60000", "1", "array index out of range"},
      {R"({"l":[]})", "l.60000.60000", "1", "array index out of range"},
      {R"({"l":[1]})", "l.1.99999.99999.99999.99999.99999.99999.99999.99999", "1", "array index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " / " + c.path);
    const auto got = Set(c.json, c.path, c.raw);
    // error() may be read only when there is no value, hence the assertion before it.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(JsonPathSet, PaddingUpToTheBoundInOneCall) {
  // The outer array takes 50000 nulls and the inner one 49999, together 99999, which just stays
  // within the limit of 100000.
  const auto padded = Set("{}", "a.50000.49999", "1");
  ASSERT_TRUE(padded) << padded.error().message();
  EXPECT_EQ(Get(*padded, "a.50000.49999").raw, "1");
  // The last padding element, directly before the inner array at index 50000.
  EXPECT_EQ(Get(*padded, "a.49999").raw, "null");
}

// Each call is meant to reach a different overload, so a change in overload resolution shows up
// here as wrong text or a failed build.
TEST(JsonPathSet, TypedValues) {
  EXPECT_EQ(Set("{}", "n", std::int64_t{-5}).value(), R"({"n":-5})");
  // A plain int goes through the integer template, which widens it to int64.
  EXPECT_EQ(Set("{}", "n", 42).value(), R"({"n":42})");
  // This value is above the int64 range; a cast would turn it into -1, so the template writes its
  // digits directly.
  EXPECT_EQ(Set("{}", "n", std::numeric_limits<std::uint64_t>::max()).value(), R"({"n":18446744073709551615})");
  EXPECT_EQ(Set("{}", "n", 1.5).value(), R"({"n":1.5})");
  EXPECT_EQ(Set("{}", "n", 0.1).value(), R"({"n":0.1})");
  EXPECT_EQ(Set("{}", "n", 1e21).value(), R"({"n":1000000000000000000000})");
  EXPECT_EQ(Set("{}", "n", 1e-7).value(), R"({"n":0.0000001})");
  // The literal already rounds to 9007199254740992 as a double, before Set sees it.
  EXPECT_EQ(Set("{}", "n", 9007199254740993.0).value(), R"({"n":9007199254740992})");
  // Shortest digits, then zeros: never the binary value's exact tail.
  EXPECT_EQ(Set("{}", "n", 12345678901234567890.0).value(), R"({"n":12345678901234567000})");
  // The sign of negative zero is kept, as -0 is well-formed JSON.
  EXPECT_EQ(Set("{}", "n", -0.0).value(), R"({"n":-0})");
  EXPECT_EQ(Set("{}", "n", std::numeric_limits<double>::quiet_NaN()).error().message(), "unsupported value: NaN");
  EXPECT_EQ(Set("{}", "n", -std::numeric_limits<double>::infinity()).error().message(), "unsupported value: -Inf");
  // The constrained bool template takes this call; as an integer it would have been written as 1.
  EXPECT_EQ(Set("{}", "b", true).value(), R"({"b":true})");
  EXPECT_EQ(SetBool("{}", "b", false).value(), R"({"b":false})");
  EXPECT_EQ(Set("{}", "s", "\"lit\"").value(), R"({"s":"lit"})");  // text is raw JSON, never a bool
  // The byte \xff is not valid UTF-8 and is replaced by the escape for U+FFFD, so the result is
  // still a valid document.
  EXPECT_EQ(SetString("{}", "s", "a\"<b>&\n\xff").value(), R"({"s":"a\"\u003cb\u003e\u0026\n\ufffd"})");
  // Valid text beyond ASCII has to survive being written and read back unchanged.
  const std::string stored = SetString(R"({"s":1})", "s", "caf\xc3\xa9 \xf0\x9f\x98\x80").value();
  EXPECT_EQ(Get(stored, "s").str(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// A first entry goes with the comma after it, later ones with the comma before, and a sole entry
// leaves its container empty. The indented rows show that the line break and indent of the
// remaining member stay as they were.
TEST(JsonPathDelete, RemovesWithItsComma) {
  struct Case {
    std::string json;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"c":3})", "b", R"({"a":1,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "a", R"({"b":2,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})"},
      {R"({"a":1})", "a", "{}"},
      {R"({ "a" : 1 })", "a", "{ }"},
      {"{\n  \"a\": 1,\n  \"b\": 2\n}", "a", "{\n  \"b\": 2\n}"},
      {"{\n  \"a\": 1,\n  \"b\": 2\n}", "b", "{\n  \"a\": 1\n}"},
      {R"({"l":[1,2,3]})", "l.1", R"({"l":[1,3]})"},
      {R"({"l":[1,2,3]})", "l.0", R"({"l":[2,3]})"},
      {R"({"l":[1,2,3]})", "l.-1", R"({"l":[1,2]})"},
      {R"({"l":[{"a":1},{"a":2}]})", "l.-1.a", R"({"l":[{"a":1},{}]})"},
      {R"([{"a":1,"b":2},{"a":3,"b":4}])", "1.b", R"([{"a":1,"b":2},{"a":3}])"},
      {R"({"a.b":{"c":1,"d":2}})", "a\\.b.c", R"({"a.b":{"d":2}})"},
      {R"({"0":1,"x":2})", "0", R"({"x":2})"},
      // Paths that lead nowhere leave the text exactly as it was.
      {R"({"a":1, "l":[]})", "x", R"({"a":1, "l":[]})"},
      {R"({"a":1, "l":[]})", "a.b", R"({"a":1, "l":[]})"},
      {R"({"a":1, "l":[]})", "l.0", R"({"a":1, "l":[]})"},
      {R"({"a":1, "l":[]})", "l.-1", R"({"a":1, "l":[]})"},
      {R"({"a":1, "l":[]})", "l.x", R"({"a":1, "l":[]})"},
      {"  ", "a", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json + " / " + c.path);
    const auto got = Delete(c.json, c.path);
    // A path that leads nowhere must succeed as well, so every row has a result to compare.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The blank row is the one exception: it comes back as it was, and blank text is not valid
    // JSON.
    EXPECT_TRUE(Valid(*got) || c.json == "  ");
  }
  // An empty path is an error and not a path that leads nowhere, even though the document itself
  // is fine.
  EXPECT_EQ(Delete("{}", "").error().message(), "path cannot be empty");
}

}  // namespace
}  // namespace voq::internal::jsonpath
