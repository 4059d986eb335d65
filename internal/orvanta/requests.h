#pragma once
// Requests that parts of the agent make to the agent's own local HTTP API (over its Unix socket)
// and to the platform's application API. Each returns (status, text, error): on success the text
// is the member "data" of the JSON reply, on an error reply the whole body; 400 when no answer
// arrived.
//
// Each runs under the caller's context: ending it aborts the request (a null context never ends).
// Work that a command or a request handler started passes its own context, so that the stop of
// the daemon, or a caller that gives up, is never held by a request that waits for an answer.
#include <string>
#include <string_view>

#include "internal/httpclient/client.h"

namespace voq::internal::orvanta {

using Reply = httpclient::Reply;
using ContextPtr = task::ContextPtr;

// "http://unix" + PluginAPIPrefix + path, with the header connectionid (sent also when empty).
Reply PluginReq(const ContextPtr& ctx, std::string_view connection_id, std::string_view method, std::string_view path,
                std::string_view body);
// "http://unix" + RemoteAPIPrefix + path.
Reply RemoteReq(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body);
// "http://unix" + APIPrefix + path.
Reply Req(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body);
// "http://" + AppmanIP + "/api/v1" + path with the agent's API token.
Reply HTTPRequest(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body);

// The text of the member "data" of a JSON reply: a string's text, other values as their JSON
// text, empty for null or when absent.
std::string DataText(std::string_view body);

}  // namespace voq::internal::orvanta
