#pragma once
// Files that clients upload to the agent's own HTTP routes as multipart forms.
#include <string>
#include <utility>

#include "internal/errors/error.h"
#include "internal/web/multipart.h"

namespace voq::corvane::pkg::share::utils {

// The uploaded file's name (as the client sent it, without directories) and its bytes. The form
// keeps a spilled file open for the life of the request, so only reading can fail ("read cert: ...").
[[nodiscard]] Result<std::pair<std::string, std::string>> GetFileFromMultpartFile(const voq::internal::web::FormFile& file);

}  // namespace voq::corvane::pkg::share::utils
