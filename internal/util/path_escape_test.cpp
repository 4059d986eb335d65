/*
 * Compares escaped texts with their expected form, from reserved characters to dot segments and
 * raw bytes.
 */
#include "internal/util/path_escape.h"

#include <gtest/gtest.h>

namespace voq::internal::util {
namespace {

TEST(EscapeSegment, IdsAndNamesStayInTheirPlace) {
  EXPECT_EQ(EscapeSegment("Zelkor VOQ Client"), "Zelkor%20VOQ%20Client");
  EXPECT_EQ(EscapeSegment("a/b?c=d&e#f+%"), "a%2Fb%3Fc%3Dd%26e%23f%2B%25");
  EXPECT_EQ(EscapeSegment("enroll.crt-_~"), "enroll.crt-_~");
  EXPECT_EQ(EscapeSegment("voq-1"), "voq-1");
  EXPECT_EQ(EscapeSegment(".."), "%2E%2E");
  EXPECT_EQ(EscapeSegment("."), "%2E");
  EXPECT_EQ(EscapeSegment("..."), "...");
  // The length is given because the text starts with a NUL; 0xff shows that high bytes are treated
  // as unsigned.
  EXPECT_EQ(EscapeSegment(std::string_view("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(EscapeSegment(""), "");
}

}  // namespace
}  // namespace voq::internal::util
