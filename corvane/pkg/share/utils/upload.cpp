#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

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

void SetHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  const std::string key = voq::internal::util::CanonicalHeaderKey(name);
  std::erase_if(headers, [&key](const auto& header) { return header.first == key; });
  headers.emplace_back(key, value);
}

// A form boundary as the form writers of the agent's peers make them: 30 random bytes in hex.
std::string RandomBoundary() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int i = 0; i < 30; ++i) {
    const auto byte = static_cast<unsigned>(generator() & 0xff);
    boundary += kHex[byte >> 4];
    boundary += kHex[byte & 0xf];
  }
  return boundary;
}

// Quotes in form names are escaped, so a name can never end its header early.
std::string EscapeQuotes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

Result<> TarFileUploadRequest(const std::string& url, const std::string& path, const UploadOptions& options) {
  auto content = ReadFile(path);
  if (!content) return std::unexpected(content.error());
  if (auto invalid = CheckRequest("PUT", url)) return std::unexpected(*invalid);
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
  auto content = ReadFile(path);
  if (!content) return std::unexpected(content.error());
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Fail(PathErrorText("stat", path, errno));

  const std::string boundary = RandomBoundary();
  std::string form;
  form.reserve(content->size() + 512);
  form += "--" + boundary + "\r\n";
  form += "Content-Disposition: form-data; name=\"file\"; filename=\"" + EscapeQuotes(BaseName(path)) + "\"\r\n";
  form += "Content-Type: application/octet-stream\r\n\r\n";
  form += *content;
  content->clear();
  for (const auto& [name, value] : fields) {
    form += "\r\n--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n\r\n";
    form += value;
  }
  form += "\r\n--" + boundary + "--\r\n";

  if (auto invalid = CheckRequest(method, url)) return std::unexpected(*invalid);
  Exchange exchange{.method = method,
                    .url = url,
                    .body = std::move(form),
                    .environment_proxy = true,
                    .context = options.context,
                    .ca_file = options.ca_file};
  SetHeader(exchange.headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
  for (const auto& [name, value] : headers) SetHeader(exchange.headers, name, value);

  auto outcome = Perform(std::move(exchange));
  if (!outcome) return Fail(Sprintf("CreateFormFile request fail. msg:%v", outcome.error()));
  if (outcome->status != 200) {
    const Error inner = voq::internal::gofmt::Errorf("bad status: %s, msg: %s", outcome->status_text, outcome->body);
    return Fail(Sprintf("CreateFormFile request fail. err:%v", inner));
  }
  return {};
}

}  // namespace voq::corvane::pkg::share::utils
