#pragma once
// The request metadata that every IPC call carries, and its reading on the server side.
#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voq::pkg::ipc {

// Metadata keys.
inline constexpr const char* kMetadataType = "type";
inline constexpr const char* kMetadataConnectionID = "connectionid";
inline constexpr const char* kMetadataOrigin = "origin";
inline constexpr const char* kMetadataDesiredDisable = "desireddisable";
inline constexpr const char* kMetadataMessageDisable = "messagedisable";

// Values of "type".
inline constexpr const char* kTypeConnection = "connection";
inline constexpr const char* kTypePlugin = "plugin";

// Metadata as a client holds it: each key with its list of values, the first of which counts.
using Metadata = std::map<std::string, std::vector<std::string>>;

// Adds every pair of md to a call before it starts.
void AttachMetadata(grpc::ClientContext& call, const Metadata& md);

// The first value of key in md, or none when the key has no value.
std::optional<std::string> FirstValue(const Metadata& md, std::string_view key);

// The first value of key among the metadata a call arrived with, or none when it is absent.
std::optional<std::string> FirstValue(const grpc::ServerContextBase& call, std::string_view key);

// What the worker reads from a stream's or call's metadata.
struct CallMetadata {
  std::optional<std::string> type;
  std::optional<std::string> connection_id;
  // "origin" when given, else the connection id: only names the caller in the log.
  std::string origin;
};

CallMetadata ReadCallMetadata(const grpc::ServerContextBase& call);

}  // namespace voq::pkg::ipc
