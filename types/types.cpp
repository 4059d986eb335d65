/*
 * Builds the JSON of a service description; keys keep insertion order, so reordering these
 * assignments reorders the output.
 */
#include "types/types.h"

namespace voq::types {

nlohmann::ordered_json ToJSON(const ServiceInfo& info) {
  nlohmann::ordered_json out;
  out["name"] = info.Name;
  out["displayName"] = info.DisplayName;
  out["connectionID"] = info.ConnectionID;
  out["path"] = info.Path;
  out["enable"] = info.Enable;
  out["status"] = info.Status;
  return out;
}

}  // namespace voq::types
