/*
 * Runs the masking functions over a table of exact input and output pairs, then checks the URL and
 * key helpers by themselves.
 */
#include "internal/util/redact.h"

#include <gtest/gtest.h>

namespace voq::internal::util {
namespace {

TEST(Redact, MasksSensitiveMembersAndURLQueries) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A sensitive member loses its whole value: the object under clientSecret becomes the plain
  // string "***". A null token stays null, and numbers, booleans and URLs without a query come
  // back unchanged.
  const Case cases[] = {
      {R"({"user":"a","password":"p","nested":[{"apiToken":"t","Private-Key":"k","clientSecret":{"x":1}}]})",
       R"({"user":"a","password":"***","nested":[{"apiToken":"***","Private-Key":"***","clientSecret":"***"}]})"},
      {R"({"desiredURL":"https://s3/b/k?X-Amz-Signature=abc&x=1","plain":"https://h/p","token":null})",
       R"({"desiredURL":"https://s3/b/k?***","plain":"https://h/p","token":null})"},
      {"not json https://h/p?sig=1 and http://x/y", "not json https://h/p?*** and http://x/y"},
      {R"({"n":1.5,"ok":true})", R"({"n":1.5,"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactJSON(c.in), c.out) << c.in;
  EXPECT_EQ(RedactURL("https://h/p?a=1#f"), "https://h/p?***");
  EXPECT_EQ(RedactURL("https://h/p"), "https://h/p");
  EXPECT_FALSE(IsSensitiveKey("name"));
}

}  // namespace
}  // namespace voq::internal::util
