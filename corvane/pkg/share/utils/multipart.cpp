/*
 * Reads an uploaded form file whole into memory and pairs its bytes with its name, putting "read
 * cert: " before a read error.
 */
#include "corvane/pkg/share/utils/multipart.h"

namespace voq::corvane::pkg::share::utils {

Result<std::pair<std::string, std::string>> GetFileFromMultpartFile(const voq::internal::web::FormFile& file) {
  auto content = file.read();
  if (!content) return Fail("read cert: " + content.error().message());
  return std::pair<std::string, std::string>(file.filename(), std::move(*content));
}

}  // namespace voq::corvane::pkg::share::utils
