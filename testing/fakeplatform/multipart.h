#pragma once
// A small multipart/form-data reader (RFC 7578) for the fakes that take uploads: it gives the parts
// in the order they were sent, so tests can check a client's form field by field.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::testing::fakeplatform {

struct MultipartPart {
  std::string name;                      // the Content-Disposition name
  std::optional<std::string> file_name;  // set for file parts (filename=)
  std::string content_type;              // the part's Content-Type, empty when it has none
  std::string data;
};

// The boundary parameter of a multipart Content-Type header; empty when there is none.
[[nodiscard]] std::string MultipartBoundary(std::string_view content_type);

// Splits a multipart/form-data body by the boundary of its Content-Type header. A body that is not
// such a form (no boundary, a missing closing delimiter, a part without a name) is an error.
[[nodiscard]] Result<std::vector<MultipartPart>> ParseMultipartForm(std::string_view content_type,
                                                                    std::string_view body);

}  // namespace voq::testing::fakeplatform
