#pragma once
// PEM blocks (RFC 7468 with the RFC 1423 headers of legacy encrypted keys), read the forgiving way:
// text around and between blocks is skipped, and a block whose body is not valid base64 is passed
// over.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voq::pkg::voq::cert {

struct PemBlock {
  std::string Type;                                          // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, e.g. {"Proc-Type", "4,ENCRYPTED"}
  std::string Bytes;                                         // the decoded body (DER)

  // The value of a header, or none.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// Decodes the first block of text. On success `rest` receives the text after the block's end line;
// without a block `rest` receives the whole text.
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest = nullptr);

// Every block of text, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

// The blocks of a text that holds PEM blocks and nothing else, blanks between them allowed; none
// when anything else is there (text around or between the blocks, a block that does not decode),
// where DecodeAllPem would pass over it.
std::optional<std::vector<PemBlock>> DecodeOnlyPem(std::string_view text);

// The block in PEM form, headers first, the body in lines of 64 characters.
std::string EncodePem(const PemBlock& block);

}  // namespace voq::pkg::voq::cert
