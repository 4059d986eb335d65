/*
 * Cuts a multipart/form-data body into its parts by searching for the delimiter, and fails the
 * whole form at the first piece that does not fit. The boundary is taken from the content type,
 * the body is sliced from one delimiter to the next, and each slice is split into headers and
 * data. One helper reads the parameters of both the content type and a part's disposition. Parsing
 * works on views into the caller's text; what goes into a part is copied.
 */
#include "testing/fakeplatform/multipart.h"

#include <cctype>

namespace voq::testing::fakeplatform {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, so a byte above 0x7f must go through
  // unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters after the first ";" of a header value (name=value or name="quoted \" value"),
// names lower-cased.
std::vector<std::pair<std::string, std::string>> HeaderParameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    const std::size_t equals = value.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string name = Lower(Trim(value.substr(at, equals - at)));
    std::string parameter;
    at = equals + 1;
    if (at < value.size() && value[at] == '"') {
      ++at;
      while (at < value.size() && value[at] != '"') {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        parameter += value[at++];
      }
      // Searching from the closing quote keeps a semicolon inside the quotes from splitting the
      // value.
      at = value.find(';', at);
    } else {
      const std::size_t end = value.find(';', at);
      parameter = std::string(Trim(value.substr(at, end == std::string_view::npos ? end : end - at)));
      at = end;
    }
    parameters.emplace_back(std::move(name), std::move(parameter));
  }
  return parameters;
}

Result<MultipartPart> ReadPart(std::string_view part) {
  const std::size_t head_end = part.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return Fail("multipart: part without a header end");
  MultipartPart parsed;
  bool disposition_seen = false;
  std::string_view headers = part.substr(0, head_end);
  while (!headers.empty()) {
    const std::size_t line_end = headers.find("\r\n");
    const std::string_view line = headers.substr(0, line_end);
    // npos + 2 would wrap round to 1, so the last line is handled apart: it empties the view and
    // ends the loop.
    headers = line_end == std::string_view::npos ? std::string_view{} : headers.substr(line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("multipart: malformed part header");
    const std::string key = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "content-disposition") {
      if (Lower(value.substr(0, value.find(';'))) != "form-data") return Fail("multipart: not a form-data part");
      disposition_seen = true;
      for (auto& [name, parameter] : HeaderParameters(value)) {
        if (name == "name") parsed.name = std::move(parameter);
        if (name == "filename") parsed.file_name = std::move(parameter);
      }
    } else if (key == "content-type") {
      parsed.content_type = std::string(value);
    }
  }
  if (!disposition_seen || parsed.name.empty()) return Fail("multipart: part without a name");
  parsed.data = std::string(part.substr(head_end + 4));
  return parsed;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  // Another media type gives the same empty result as a missing boundary, and the caller refuses
  // both.
  if (Lower(Trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") return {};
  for (auto& [name, value] : HeaderParameters(content_type)) {
    if (name == "boundary") return value;
  }
  return {};
}

Result<std::vector<MultipartPart>> ParseMultipartForm(std::string_view content_type, std::string_view body) {
  const std::string boundary = MultipartBoundary(content_type);
  if (boundary.empty()) return Fail("multipart: no boundary in the content type");
  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;

  // The first delimiter starts the body or a line after a preamble.
  std::size_t at = 0;
  if (!body.starts_with(first)) {
    at = body.find(delimiter);
    if (at == std::string_view::npos) return Fail("multipart: no delimiter");
    // Steps over the CRLF so that both cases stand on the dashes. With boundary b-1 and "preamble"
    // before it, the match is at 8, at becomes 10, and adding the 5 characters of "--b-1" gives
    // 15.
    at += 2;
  }
  at += first.size();
  std::vector<MultipartPart> parts;
  while (true) {
    // Whatever follows the closing dashes is ignored.
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    // Transport padding (blanks) may follow a delimiter before its line end.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return Fail("multipart: malformed delimiter line");
    at += 2;
    // The CRLF before a delimiter belongs to the delimiter, so it does not end up in the part's
    // data.
    const std::size_t end = body.find(delimiter, at);
    if (end == std::string_view::npos) return Fail("multipart: missing closing delimiter");
    auto part = ReadPart(body.substr(at, end - at));
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
    at = end + delimiter.size();
  }
}

}  // namespace voq::testing::fakeplatform
