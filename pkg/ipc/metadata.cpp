/*
 * Copies a client's metadata onto an outgoing call and, on the server, looks up the first value of
 * a key to build the record of who is calling.
 */
#include "pkg/ipc/metadata.h"

namespace voq::pkg::ipc {

void AttachMetadata(grpc::ClientContext& call, const Metadata& md) {
  for (const auto& [key, values] : md) {
    for (const auto& value : values) call.AddMetadata(key, value);
  }
}

std::optional<std::string> FirstValue(const Metadata& md, std::string_view key) {
  const auto found = md.find(std::string(key));
  // A key may be present with an empty list, where front() would be undefined.
  if (found == md.end() || found->second.empty()) return std::nullopt;
  return found->second.front();
}

std::optional<std::string> FirstValue(const grpc::ServerContextBase& call, std::string_view key) {
  const auto& md = call.client_metadata();
  // Values of one key keep their arrival order in the multimap; lower_bound finds the first sent
  // (find may give any of them).
  const grpc::string_ref wanted(key.data(), key.size());
  const auto found = md.lower_bound(wanted);
  // For an absent key lower_bound stops at the next larger one, so the key found must be compared
  // too.
  if (found == md.end() || found->first != wanted) return std::nullopt;
  return std::string(found->second.data(), found->second.size());
}

CallMetadata ReadCallMetadata(const grpc::ServerContextBase& call) {
  CallMetadata result;
  result.type = FirstValue(call, kMetadataType);
  result.connection_id = FirstValue(call, kMetadataConnectionID);
  if (auto origin = FirstValue(call, kMetadataOrigin)) {
    result.origin = std::move(*origin);
  } else if (result.connection_id) {
    // Copied, not moved, because connection_id is returned as well.
    result.origin = *result.connection_id;
  }
  return result;
}

}  // namespace voq::pkg::ipc
