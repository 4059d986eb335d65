/*
 * Splits a multipart/form-data body into its parts and builds either a flat list of copies or a
 * form with values and files by name. Both entry points drive ForEachPart, which finds the
 * delimiters and hands each slice between them to ReadPart for its headers, so a malformed body
 * gives the same error through either. Until a callback copies it, a part's data is only a view
 * into the body, which must stay alive during the walk. ReadMultipartForm also counts parts and
 * keeps two memory budgets; a file that no longer fits goes to a SpillFile, which FormFile::read
 * reads back.
 */
#include "internal/web/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/web/text.h"

namespace voq::internal::web {
namespace {

using base::EqualFold;
using base::ErrnoText;

std::string_view TrimBlanks(std::string_view text) {
  return base::TrimSet(text, detail::kBlanks);
}

constexpr std::size_t kMaxParts = 1000;
// Comes to 10,485,760 bytes, granted to text values on top of max_memory; file parts don't draw on
// it.
constexpr std::size_t kExtraValueMemory = std::size_t{10} << 20;
constexpr std::string_view kTooLarge = "multipart: message too large";

// The parameters after the first ";" of a header value (name=value or name="quoted \" value"),
// names as they stand (they compare case-insensitively).
std::vector<std::pair<std::string, std::string>> HeaderParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t at = value.find(';');
  // At the top of each round `at` stands on the ';' before the next parameter, or is npos once the
  // last one has been read.
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const std::size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string name(TrimBlanks(value.substr(at, equals - at)));
    std::string parameter;
    at = equals + 1;
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // doesn't end the value: "a \"b\"" gives a "b". A backslash at the very end of the text
        // has nothing to escape and is kept.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        parameter += value[at++];
      }
      // The search starts at the closing quote, so a ';' inside the quotes stays part of the
      // value.
      at = value.find(';', at);
    } else {
      const std::size_t end = value.find(';', at);
      parameter = std::string(TrimBlanks(value.substr(at, end == std::string_view::npos ? end : end - at)));
      at = end;
    }
    parameters.emplace_back(std::move(name), std::move(parameter));
  }
  return parameters;
}

// A part as it stands in the body; its data is a view into the body.
struct PartView {
  std::string name;
  // The optional keeps a missing filename apart from an empty one, a difference that
  // ParseMultipartParts passes on to its caller.
  std::optional<std::string> file_name;
  std::string content_type;
  Headers headers;
  std::string_view data;
};

// Expects the bytes between two delimiter lines, without the line end that belongs to the
// following delimiter. The header block is cut off first and then consumed line by line; whatever
// follows the blank line is data, taken unchanged.
Result<PartView> ReadPart(std::string_view part) {
  PartView parsed;
  // A part without headers starts with its blank line at once.
  std::size_t head_end = 0;
  std::size_t data_start = 2;
  if (!part.starts_with("\r\n")) {
    head_end = part.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return Fail("multipart: part without a header end");
    data_start = head_end + 4;
  }
  std::string_view headers = part.substr(0, head_end);
  while (!headers.empty()) {
    const std::size_t line_end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, line_end);
    // The last header line has no line end, because head_end excludes it; substr(0, npos) then
    // took the whole rest, and the empty view ends the loop.
    headers = line_end == std::string_view::npos ? std::string_view{} : headers.substr(line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("multipart: malformed MIME header line");
    const std::string_view key = TrimBlanks(line.substr(0, colon));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    parsed.headers.emplace_back(std::string(key), std::string(value));
    if (EqualFold(key, "content-disposition")) {
      const bool form_data = EqualFold(TrimBlanks(value.substr(0, value.find(';'))), "form-data");
      for (auto& [name, parameter] : HeaderParameters(value)) {
        // The name counts only for the "form-data" disposition, while a filename is taken from any
        // disposition. When a parameter is repeated, the later one overwrites the earlier.
        if (EqualFold(name, "name") && form_data) parsed.name = std::move(parameter);
        if (EqualFold(name, "filename")) parsed.file_name = std::move(parameter);
      }
    } else if (EqualFold(key, "content-type")) {
      parsed.content_type = std::string(value);
    }
  }
  parsed.data = part.substr(data_start);
  return parsed;
}

// Calls `on_part` for every part of the body in order; stops at its first error.
template <class OnPart>
Result<> ForEachPart(std::string_view content_type, std::string_view body, OnPart&& on_part) {
  if (!EqualFold(TrimBlanks(content_type.substr(0, content_type.find(';'))), "multipart/form-data")) {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  const std::string boundary = MultipartBoundary(content_type);
  // MultipartBoundary gives an empty string for a wrong type too, so the type is checked
  // separately above to tell the two errors apart.
  if (boundary.empty()) return Fail("no multipart boundary param in Content-Type");
  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;

  // The first delimiter starts the body or a line after a preamble.
  std::size_t at = 0;
  if (!body.starts_with(first)) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    // Skips the line end that `delimiter` begins with, so that adding first.size() below lands
    // just after the boundary in both cases.
    at += 2;
  }
  at += first.size();
  // Each round starts with `at` just behind a matched delimiter, so it is at most body.size() and
  // the substr calls cannot throw.
  while (true) {
    if (body.substr(at, 2) == "--") return {};  // the closing delimiter
    // Transport padding (blanks) may follow a delimiter before its line end.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return Fail("multipart: malformed delimiter line");
    at += 2;
    // The line end before a delimiter belongs to the delimiter, not to the data: with boundary x,
    // "v\r\n--x" yields the data "v".
    const std::size_t end = body.find(delimiter, at);
    if (end == std::string_view::npos) return Fail("multipart: NextPart: EOF");
    auto part = ReadPart(body.substr(at, end - at));
    if (!part) return std::unexpected(part.error());
    if (auto handled = on_part(std::move(*part)); !handled) return handled;
    at = end + delimiter.size();
  }
}

// The last element of a slash-separated name, the way a client's path is reduced to a file name.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // The loop above stops at one character, so "///" ends up here as "/". Otherwise "a/b/" becomes
  // "a/b" and then "b", and an empty name stays empty.
  if (name == "/") return "/";
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

// An unnamed temporary file that holds one spilled upload; it vanishes when the last copy of the
// form that refers to it is gone.
class FormFile::SpillFile {
 public:
  static Result<std::shared_ptr<const SpillFile>> Write(std::string_view data) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: make a named one and unlink it at once.
      std::string pattern = (dir / "multipart-XXXXXX").string();
      fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      // The open descriptor keeps the file's content alive after its name is gone.
      if (fd >= 0) ::unlink(pattern.c_str());
    }
    if (fd < 0) return Fail("multipart: temporary file in " + dir.string() + ": " + ErrnoText(errno));
    // From here on the shared object owns the descriptor, so the error return below closes it as
    // well.
    auto file = std::make_shared<SpillFile>(fd);
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop goes on from the count reached; an
    // interrupted call is simply repeated.
    while (written < data.size()) {
      const auto n = ::write(fd, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail("multipart: write temporary file: " + ErrnoText(errno));
      }
      written += static_cast<std::size_t>(n);
    }
    return file;
  }

  explicit SpillFile(int fd) : fd_(fd) {}
  ~SpillFile() { ::close(fd_); }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  Result<std::string> read(std::size_t size) const {
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      // pread takes its own offset and leaves the file position alone. That position is at the end
      // after Write, and copies of a FormFile share the descriptor, so readers don't disturb each
      // other.
      const auto n = ::pread(fd_, data.data() + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("read temporary file: " + ErrnoText(errno));
      // Without this check a file shorter than `size` would keep the loop running forever.
      if (n == 0) return Fail("read temporary file: unexpected EOF");
      done += static_cast<std::size_t>(n);
    }
    return data;
  }

 private:
  const int fd_;
};

std::string MultipartBoundary(std::string_view content_type) {
  if (!EqualFold(TrimBlanks(content_type.substr(0, content_type.find(';'))), "multipart/form-data")) return {};
  for (auto& [name, value] : HeaderParameters(content_type)) {
    if (EqualFold(name, "boundary")) return value;
  }
  return {};
}

Result<std::vector<MultipartPart>> ParseMultipartParts(std::string_view content_type, std::string_view body) {
  std::vector<MultipartPart> parts;
  auto done = ForEachPart(content_type, body, [&](PartView part) -> Result<> {
    // The data is copied out of the view, so the returned parts don't depend on the body.
    parts.push_back(MultipartPart{.name = std::move(part.name),
                                  .file_name = std::move(part.file_name),
                                  .content_type = std::move(part.content_type),
                                  .headers = std::move(part.headers),
                                  .data = std::string(part.data)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return parts;
}

Result<std::string> FormFile::read() const {
  if (!spilled_) return data_;
  return spill_->read(size_);
}

const std::string* MultipartForm::first_value(std::string_view name) const {
  // The map's transparent std::less<> lets a string_view be looked up without building a
  // std::string. The pointer returned points into the form and is valid only as long as that entry
  // is.
  const auto it = value.find(name);
  return it == value.end() || it->second.empty() ? nullptr : &it->second.front();
}

const FormFile* MultipartForm::first_file(std::string_view name) const {
  const auto it = file.find(name);
  return it == file.end() || it->second.empty() ? nullptr : &it->second.front();
}

Result<MultipartForm> ReadMultipartForm(std::string_view content_type, std::string_view body, std::size_t max_memory) {
  MultipartForm form;
  std::size_t parts = 0;
  std::size_t value_budget = max_memory + kExtraValueMemory;
  std::size_t file_budget = max_memory;
  auto done = ForEachPart(content_type, body, [&](PartView part) -> Result<> {
    // Counted before the nameless parts are skipped, so those use up the limit too.
    if (++parts > kMaxParts) return Fail(std::string(kTooLarge));
    if (part.name.empty()) return {};
    // A filename parameter that is present but empty marks no file.
    if (!part.file_name || part.file_name->empty()) {
      if (part.data.size() > value_budget) return Fail(std::string(kTooLarge));
      // Subtracting only after the comparison keeps the unsigned budget from wrapping below zero.
      value_budget -= part.data.size();
      form.value[part.name].emplace_back(part.data);
      return {};
    }
    FormFile file;
    file.filename_ = BaseName(*part.file_name);
    file.header_ = std::move(part.headers);
    file.size_ = part.data.size();
    // A file that doesn't fit leaves the budget as it was, so later, smaller ones may still stay
    // in memory. With a budget of 100 and files of 60, 50 and 40 bytes, the first leaves 40, the
    // second spills and the third fits exactly.
    if (part.data.size() <= file_budget) {
      file_budget -= part.data.size();
      file.data_ = std::string(part.data);
    } else {
      auto spill = FormFile::SpillFile::Write(part.data);
      // A failed spill fails the whole form; files already spilled are closed when the local form
      // is destroyed.
      if (!spill) return std::unexpected(spill.error());
      file.spilled_ = true;
      file.spill_ = std::move(*spill);
    }
    form.file[part.name].push_back(std::move(file));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return form;
}

}  // namespace voq::internal::web
