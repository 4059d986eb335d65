#pragma once
// The fakes read uploaded forms with the HTTP framework's own multipart reader; this keeps the
// name under which the fakes and their tests know it.
#include <string_view>
#include <vector>

#include "internal/web/multipart.h"

namespace voq::testing::fakeplatform {

using internal::web::MultipartPart;

// Every part of a multipart/form-data body in the order sent, so tests can check a client's form
// field by field.
[[nodiscard]] inline Result<std::vector<MultipartPart>> ParseMultipartForm(std::string_view content_type,
                                                                           std::string_view body) {
  return internal::web::ParseMultipartParts(content_type, body);
}

}  // namespace voq::testing::fakeplatform
