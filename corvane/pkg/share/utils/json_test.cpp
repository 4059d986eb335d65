/*
 * Checks JSON comparison, the wording of decoding errors, and the encoded form of decoded numbers
 * and strings. The encoding test starts from DecodeJSON, so it covers the rounding to double as
 * well as the output format.
 */
#include "corvane/pkg/share/utils/json.h"

#include <gtest/gtest.h>

#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/json_encode.h"

namespace voq::corvane::pkg::share::utils {
namespace {

using voq::internal::gofmt::EncodeJSON;

TEST(AreEqualJSON, ComparesByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Member order, spacing and number spelling (1 and 1.0, 1e2 and 100) must not matter. Array
  // order, a null member against a missing one, and a string against a number must.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1.0})", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[2,1],"a":1})", false},
      {R"({"a":{"x":null}})", R"({"a":{}})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"("1")", "1", false},
      {"[]", " [ ] ", true},
      {"1e2", "100", true},
  };
  for (const auto& c : cases) {
    auto equal = AreEqualJSON(c.a, c.b);
    ASSERT_TRUE(equal) << c.a;
    EXPECT_EQ(*equal, c.equal) << c.a << " vs " << c.b;
  }
}

TEST(AreEqualJSON, NamesTheTextThatDoesNotDecode) {
  // The second text is valid once and broken once: the first text is reported either way, since it
  // is decoded first.
  for (const char* second : {"{}", "not json"}) {
    auto first_bad = AreEqualJSON("{", second);
    ASSERT_FALSE(first_bad);
    EXPECT_EQ(first_bad.error().message(), "Error mashalling string 1 :: unexpected end of JSON input");
  }
  auto second_bad = AreEqualJSON("{}", "x");
  ASSERT_FALSE(second_bad);
  EXPECT_TRUE(second_bad.error().message().starts_with("Error mashalling string 2 :: invalid character 'x'"))
      << second_bad.error().message();
  EXPECT_FALSE(AreEqualJSON("", "{}"));
}

TEST(EncodeJSON, WritesNumbersAndEscapesAsTheAgentDoes) {
  // The values sit on both sides of the format's limits: 1e20 and 0.000001 stay in fixed notation,
  // 1e21 and 0.0000001 take an exponent. The 20-digit integer loses its last digits as a double.
  auto value = DecodeJSON(R"({"b":1.0,"a":"<&>","big":12345678901234567890,"small":0.0000001,"n":[1e21,-0.5]})");
  ASSERT_TRUE(value);
  EXPECT_EQ(EncodeJSON(*value),
            R"({"a":"\u003c\u0026\u003e","b":1,"big":12345678901234567000,"n":[1e+21,-0.5],"small":1e-7})");
  auto numbers = DecodeJSON("[0.1,100,1e20,0.000001,123.456,-2.5e-3]");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(EncodeJSON(*numbers), "[0.1,100,100000000000000000000,0.000001,123.456,-0.0025]");
}

}  // namespace
}  // namespace voq::corvane::pkg::share::utils
