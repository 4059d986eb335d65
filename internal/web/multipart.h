#pragma once
// multipart/form-data bodies (RFC 7578): the parts in the order they were sent, for peers that
// check a client's form field by field, and the form that route handlers read, whose file parts
// stay in memory up to a budget and go to temporary files beyond it.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace voq::internal::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the router keeps of a form's file parts in memory; bigger ones go to temporary files.
inline constexpr std::size_t kMaxMultipartMemory = std::size_t{32} << 20;

struct MultipartPart {
  // The Content-Disposition name; empty unless the part is a named "form-data" part.
  std::string name;
  // The filename parameter exactly as sent; nullopt when the part has none.
  std::optional<std::string> file_name;
  // The part's Content-Type; empty when it has none.
  std::string content_type;
  Headers headers;
  std::string data;
};

// The boundary parameter of a multipart/form-data Content-Type; empty when there is none.
[[nodiscard]] std::string MultipartBoundary(std::string_view content_type);

// Every part of a multipart/form-data body, in order. A body that is no such form (another
// type, no boundary, a missing closing delimiter, a malformed part header) is an error.
[[nodiscard]] Result<std::vector<MultipartPart>> ParseMultipartParts(std::string_view content_type,
                                                                     std::string_view body);

struct MultipartForm;

// Reads a multipart/form-data body as a form. File parts stay in memory while their total fits
// `max_memory` and go to unnamed temporary files otherwise; text values may take `max_memory`
// plus 10 MiB, and a form has at most 1,000 parts ("multipart: message too large" beyond).
[[nodiscard]] Result<MultipartForm> ReadMultipartForm(std::string_view content_type, std::string_view body,
                                                      std::size_t max_memory = kMaxMultipartMemory);

// One uploaded file of a form. Copies share the same content.
class FormFile {
 public:
  // The file name the client sent, without any directory part (as "a/b/c.txt" gives "c.txt").
  [[nodiscard]] const std::string& filename() const { return filename_; }
  [[nodiscard]] const Headers& header() const { return header_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // False when the content went to a temporary file.
  [[nodiscard]] bool in_memory() const { return !spilled_; }
  // The whole content.
  [[nodiscard]] Result<std::string> read() const;

 private:
  friend Result<MultipartForm> ReadMultipartForm(std::string_view, std::string_view, std::size_t);
  class SpillFile;

  std::string filename_;
  Headers header_;
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string data_;
  std::shared_ptr<const SpillFile> spill_;
};

struct MultipartForm {
  // Values and files by form name, each in the order sent. Parts without a name are left out.
  std::map<std::string, std::vector<std::string>, std::less<>> value;
  std::map<std::string, std::vector<FormFile>, std::less<>> file;

  [[nodiscard]] const std::string* first_value(std::string_view name) const;
  [[nodiscard]] const FormFile* first_file(std::string_view name) const;
};

}  // namespace voq::internal::web
