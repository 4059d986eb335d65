/*
 * Implements the two uploads on top of Perform: one sends a file as the raw request body, the
 * other as part of a multipart form. Both check the file first and the request second, so a local
 * problem is reported before any connection is made. Both then accept status 200 alone. They
 * differ in memory use: the raw upload loads the whole file, while the form passes its path on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "corvane/pkg/share/utils/transfer.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/util/http_request.h"

namespace voq::corvane::pkg::share::utils {
namespace {

using voq::internal::base::PathErrorText;
using voq::internal::base::ReadFile;

using voq::internal::gofmt::Sprintf;

// Replaces instead of adding: the name is made canonical and earlier entries with that key are
// erased, so the last value set wins. Erasing compares exact text, so it relies on names already
// in the list being canonical.
void SetHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  const std::string key = voq::internal::util::CanonicalHeaderKey(name);
  std::erase_if(headers, [&key](const auto& header) { return header.first == key; });
  headers.emplace_back(key, value);
}

}  // namespace

Result<> TarFileUploadRequest(const std::string& url, const std::string& path, const UploadOptions& options) {
  auto content = ReadFile(path);
  if (!content) return std::unexpected(content.error());
  if (auto invalid = CheckRequest("PUT", url)) return std::unexpected(*invalid);
  // The content is moved into the exchange and the exchange into Perform, so a large file is held
  // once.
  Exchange exchange{.method = "PUT",
                    .url = url,
                    .headers = {{"Content-Type", "application/x-compressed-tar"}},
                    .body = std::move(*content),
                    .environment_proxy = true,
                    .context = options.context,
                    .ca_file = options.ca_file};
  auto outcome = Perform(std::move(exchange));
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->status != 200) return Fail(Sprintf("bad status: %s", outcome->status_text));
  return {};
}

Result<> NewfileUploadRequest(const std::string& url, const std::string& method, const std::string& path,
                              const HeaderMap& headers, const HeaderMap& fields, const UploadOptions& options) {
  // The file goes out as it is read (an archive may be large and is never held whole); a file that
  // cannot be read fails here, before anything is sent.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    // errno is saved at once, since building the error text may change it.
    const int error = errno;
    return std::unexpected(Error(PathErrorText("open", path, error), error));
  } else {
    ::close(fd);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fail(PathErrorText("stat", path, errno));

  // The file part comes first, then the fields in the map's name order.
  std::vector<voq::internal::httpclient::FormPart> form{voq::internal::httpclient::FormPart::File("file", path)};
  for (const auto& [name, value] : fields) form.push_back(voq::internal::httpclient::FormPart::Field(name, value));

  // Returned without the "CreateFormFile request fail." prefix that failures of the exchange
  // itself receive below.
  if (auto invalid = CheckRequest(method, url)) return std::unexpected(*invalid);
  Exchange exchange{.method = method,
                    .url = url,
                    .form = std::move(form),
                    .environment_proxy = true,
                    .context = options.context,
                    .ca_file = options.ca_file};
  for (const auto& [name, value] : headers) SetHeader(exchange.headers, name, value);

  auto outcome = Perform(std::move(exchange));
  if (!outcome) return Fail(Sprintf("CreateFormFile request fail. msg:%v", outcome.error()));
  if (outcome->status != 200) {
    // The answer's body is available here because the exchange sets no on_data, so it was
    // collected.
    const Error inner = voq::internal::gofmt::Errorf("bad status: %s, msg: %s", outcome->status_text, outcome->body);
    return Fail(Sprintf("CreateFormFile request fail. err:%v", inner));
  }
  return {};
}

}  // namespace voq::corvane::pkg::share::utils
