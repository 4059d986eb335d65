/*
 * Parses JSON text and encodes the value again, handing the JSON library's exceptions back as an
 * error result.
 */
#include "connections/aws/json_encode.h"

#include "internal/gofmt/json_encode.h"

namespace voq::connections::aws {

Result<std::string> ReencodeJSON(std::string_view text) {
  try {
    return internal::gofmt::EncodeJSON(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& error) {
    return Fail(error.what());
  }
}

}  // namespace voq::connections::aws
