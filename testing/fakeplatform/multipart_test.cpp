/*
 * Checks the form reader from both sides: one body full of permitted oddities must give exact
 * parts, and a table of broken forms must each be refused. A form without parts counts as valid.
 */
#include "testing/fakeplatform/multipart.h"

#include <gtest/gtest.h>

namespace voq::testing::fakeplatform {
namespace {

TEST(Multipart, ReadsPartsInOrder) {
  const std::string type = R"(multipart/form-data; boundary="b-1")";
  // Covers a preamble, blanks after a delimiter, a lower-case header name and escaped quotes in a
  // file name.
  const std::string body =
      "preamble\r\n"
      "--b-1\r\n"
      "Content-Disposition: form-data; name=\"sourceName\"\r\n\r\n"
      "Zelkor VOQ Client\r\n"
      "--b-1  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pem\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line 1\r\n--b-\r\nline 2\r\n"
      "--b-1--\r\n";
  auto parts = ParseMultipartForm(type, body);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "sourceName");
  EXPECT_FALSE((*parts)[0].file_name);
  EXPECT_EQ((*parts)[0].data, "Zelkor VOQ Client");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "a \"b\".pem");
  EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
  // The line "--b-" is one character short of the delimiter "--b-1", so it stays in the data.
  EXPECT_EQ((*parts)[1].data, "line 1\r\n--b-\r\nline 2");
}

TEST(Multipart, RefusesBrokenForms) {
  const std::string type = "multipart/form-data; boundary=x";
  const std::string part = "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    std::string type, body;
  };
  for (const Case& broken : {
           // The body is well formed here and in the next case, so only the content type can cause
           // the refusal.
           Case{"application/json", part + "--x--"},
           Case{"multipart/form-data", part + "--x--"},
           Case{type, part},                                                       // never closed
           Case{type, "--x\r\nContent-Disposition: form-data\r\n\r\nv\r\n--x--"},  // no name
           Case{type, "--x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--x--"},
           Case{type, "--xjunk\r\n"},
       }) {
    EXPECT_FALSE(ParseMultipartForm(broken.type, broken.body)) << broken.body;
  }
  // A closing delimiter straight away is a form with no parts, not an error.
  auto empty = ParseMultipartForm(type, "--x--\r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace voq::testing::fakeplatform
