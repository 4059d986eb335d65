#include "plugin/devicedb/merge.h"

#include "internal/gofmt/gofmt.h"

namespace voq::plugin::devicedb {
namespace {

const char* Kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

}  // namespace

Result<> mergeJSON(nlohmann::json& target, const nlohmann::json& incoming, MergeMode mode) {
  if (target.is_null()) target = nlohmann::json::object();
  if (!target.is_object() || !incoming.is_object()) {
    return Fail(internal::gofmt::Sprintf("cannot merge %s into %s", Kind(incoming), Kind(target)));
  }
  for (const auto& [key, value] : incoming.items()) {
    auto existing = target.find(key);
    if (value.is_object()) {
      if (existing != target.end() && existing->is_object()) {
        if (auto merged = mergeJSON(*existing, value, mode); !merged) return merged;
      } else {
        target[key] = value;
      }
    } else if (value.is_array() && mode == MergeMode::Append) {
      if (existing == target.end() || existing->is_null()) {
        target[key] = value;
      } else if (existing->is_array()) {
        existing->insert(existing->end(), value.begin(), value.end());
      } else {
        return Fail(internal::gofmt::Sprintf("cannot append array to %s member %q", Kind(*existing), key));
      }
    } else {
      target[key] = value;
    }
  }
  return {};
}

}  // namespace voq::plugin::devicedb
