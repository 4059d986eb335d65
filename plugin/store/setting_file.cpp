#include "plugin/store/setting_file.h"

#include "internal/gofmt/gofmt.h"

namespace voq::plugin::store {

std::string IndentedJSON(const nlohmann::ordered_json& value) {
  return internal::gofmt::HTMLEscapeJSON(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace voq::plugin::store
