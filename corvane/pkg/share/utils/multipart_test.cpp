/*
 * Parses a hand-written multipart form and checks that the upload's name and bytes come back the
 * same whether the file was held in memory or spilled.
 */
#include "corvane/pkg/share/utils/multipart.h"

#include <gtest/gtest.h>

namespace voq::corvane::pkg::share::utils {
namespace {

std::string Form(const std::string& file_name, const std::string& data) {
  return "--b\r\nContent-Disposition: form-data; name=\"cert\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--b--\r\n";
}

TEST(GetFileFromMultpartFile, GivesNameAndBytesFromMemoryOrSpill) {
  const std::string big(4096, 'x');
  // The file has 4096 bytes: a budget of 1048576 keeps it in memory, while 16 forces a spill. The
  // client's "dir/" must be gone from the name in both cases.
  for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{16}}) {
    auto form =
        voq::internal::web::ReadMultipartForm("multipart/form-data; boundary=b", Form("dir/device.pem", big), budget);
    ASSERT_TRUE(form) << form.error().message();
    const auto* file = form->first_file("cert");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->in_memory(), budget > big.size());
    auto got = GetFileFromMultpartFile(*file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, "device.pem");
    EXPECT_EQ(got->second, big);
  }
}

}  // namespace
}  // namespace voq::corvane::pkg::share::utils
