/*
 * Lays one JSON object over another in place, walking the incoming members and calling itself
 * where both sides hold an object. The mode matters for arrays alone, and it is handed down to
 * each nested level.
 */
#include "plugin/devicedb/merge.h"

#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"

namespace voq::plugin::devicedb {
namespace {}  // namespace

Result<> mergeJSON(nlohmann::json& target, const nlohmann::json& incoming, MergeMode mode) {
  if (target.is_null()) target = nlohmann::json::object();
  if (!target.is_object() || !incoming.is_object()) {
    return Fail(internal::gofmt::Sprintf("cannot merge %s into %s", corvane::pkg::share::utils::KindName(incoming),
                                         corvane::pkg::share::utils::KindName(target)));
  }
  for (const auto& [key, value] : incoming.items()) {
    auto existing = target.find(key);
    if (value.is_object()) {
      if (existing != target.end() && existing->is_object()) {
        // An error from a nested level ends the whole merge; members handled before it keep their
        // new values.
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
        return Fail(internal::gofmt::Sprintf("cannot append array to %s member %q",
                                             corvane::pkg::share::utils::KindName(*existing), key));
      }
    } else {
      // Takes scalars, and arrays when replacing. An incoming null is stored as null and does not
      // remove the member.
      target[key] = value;
    }
  }
  return {};
}

}  // namespace voq::plugin::devicedb
