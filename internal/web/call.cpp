/*
 * Carries one request through its handler chain and gathers the reply. A reply is buffered in the
 * status, headers and body until the chain is done with it, or streamed to the exchange chunk by
 * chunk, or given up for a WebSocket. The flags replied_, streaming_ and upgraded_ say which state
 * holds, and the reply methods check them first. Once streaming or upgraded, a call does not
 * return to the buffered state.
 */
#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"
#include "internal/web/text.h"
#include "internal/web/web.h"

namespace voq::internal::web {
namespace {

// Far above the length of a real chain, so the loops in next() end at once. They may still add to
// the index afterwards, which is why aborted() tests with >= and not for equality.
constexpr std::ptrdiff_t kAbortIndex = std::ptrdiff_t{1} << 40;
constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Event fields must stay on one line; data lines are split the way event-stream readers rejoin them.
std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A line feed starts a new data line: "a\nb" goes out as "data:a" and "data:b". A bare carriage
// return would also end a line for the reader, so it is spelled out as a backslash and an r.
std::string EscapeData(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\ndata:";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Call::Call(Request request, detail::Exchange* exchange, task::ContextPtr parent_context)
    : request_(std::move(request)), exchange_(exchange), parent_context_(std::move(parent_context)) {
  if (!parent_context_) parent_context_ = task::Context::Background();
}

Call::~Call() = default;

// A missing parameter and an empty one look the same to the caller. The static string gives the
// returned reference something that outlives the call.
const std::string& Call::param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return kEmpty;
}

// Made on first use and shared from then on, so the stream, the client watch and the handler all
// see the same cancellation.
task::ContextPtr Call::context() {
  if (!context_) context_ = task::Context::WithCancel(parent_context_);
  return context_;
}

void Call::end_when_client_leaves() {
  if (exchange_ == nullptr || upgraded_) return;
  exchange_->watch_client(context());
}

// The body is parsed once and the form stays owned by the call. A failure is not remembered: the
// next call parses again.
Result<const MultipartForm*> Call::multipart_form() {
  if (!form_) {
    auto form = ReadMultipartForm(request_.header("Content-Type"), request_.body);
    if (!form) return std::unexpected(form.error());
    form_ = std::make_unique<const MultipartForm>(std::move(*form));
  }
  return form_.get();
}

void Call::set(std::string key, std::any value) {
  values_[std::move(key)] = std::move(value);
}

const std::any* Call::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Handlers may call this to run the rest of the chain inside themselves. With two handlers, the
// first runs at index 0 and its next() runs the second at 1 and leaves the index at 2, so the
// outer loop ends without running it twice. A handler that does not call it is simply followed by
// the next one.
void Call::next() {
  ++index_;
  while (index_ >= 0 && index_ < static_cast<std::ptrdiff_t>(chain_.size())) {
    (*chain_[static_cast<std::size_t>(index_)])(*this);
    ++index_;
  }
}

void Call::abort() {
  index_ = kAbortIndex;
}

bool Call::aborted() const {
  return index_ >= kAbortIndex;
}

void Call::reply(int status, std::string_view content_type, std::string body) {
  if (streaming_ || upgraded_) {
    // The status line is gone already; what is left is the body.
    if (streaming_ && !body.empty()) write_chunk(body);
    return;
  }
  if (replied_) {
    // Like a response writer whose header went out: the first status stays, the body grows.
    reply_body_ += body;
    return;
  }
  status_ = status;
  replied_ = true;
  // A type that the handler has set itself, in any letter case, wins over the one given here.
  bool has_type = false;
  for (const auto& entry : reply_headers_) has_type = has_type || EqualFold(entry.first, "Content-Type");
  if (!has_type && !content_type.empty()) reply_headers_.emplace_back("Content-Type", std::string(content_type));
  reply_body_ = std::move(body);
}

void Call::json(int status, const nlohmann::json& value) {
  // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them.
  reply(status, kJSONType, gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void Call::json_text(int status, std::string json) {
  reply(status, kJSONType, std::move(json));
}

void Call::text(int status, std::string body) {
  reply(status, kTextType, std::move(body));
}

void Call::data(int status, std::string content_type, std::string body) {
  reply(status, content_type, std::move(body));
}

void Call::status_only(int status) {
  reply(status, {}, {});
}

void Call::clear_reply() {
  if (streaming_ || upgraded_) return;
  status_ = 200;
  replied_ = false;
  reply_headers_.clear();
  reply_body_.clear();
}

void Call::set_header(std::string_view name, std::string value) {
  std::erase_if(reply_headers_, [&](const auto& entry) { return EqualFold(entry.first, name); });
  reply_headers_.emplace_back(std::string(name), std::move(value));
}

bool Call::begin_stream(int status, std::string content_type) {
  if (upgraded_) return false;
  if (streaming_) return !stream_broken_;
  if (!content_type.empty()) set_header("Content-Type", std::move(content_type));
  // A reply buffered earlier becomes the first chunk and keeps its status: after text(200, "a"),
  // begin_stream(500, ...) still sends 200 and then "a".
  std::string pending = replied_ ? std::move(reply_body_) : std::string();
  reply_body_.clear();
  status_ = replied_ ? status_ : status;
  replied_ = true;
  streaming_ = true;
  if (exchange_ == nullptr) {
    // Marks the stream as broken while streaming_ stays set, so later writes fail at once and do
    // not try to begin it again.
    stream_broken_ = true;
    return false;
  }
  exchange_->watch_client(context());
  if (!exchange_->begin_stream(status_, reply_headers_)) {
    stream_broken_ = true;
    return false;
  }
  return pending.empty() || write_chunk(pending);
}

bool Call::write_chunk(std::string_view data) {
  if (!streaming_ && !begin_stream(status_, {})) return false;
  if (stream_broken_) return false;
  // A cancelled context breaks the stream for good, so a handler that loops on the result stops.
  if (context()->done()) {
    stream_broken_ = true;
    return false;
  }
  // An empty chunk would end the stream.
  if (data.empty()) return true;
  if (!exchange_->write_chunk(data)) {
    stream_broken_ = true;
    return false;
  }
  return true;
}

bool Call::sse_event(std::string_view event, std::string_view data, std::string_view id) {
  if (!streaming_) {
    set_header("Content-Type", "text/event-stream");
    bool has_cache_control = false;
    for (const auto& entry : reply_headers_)
      has_cache_control = has_cache_control || EqualFold(entry.first, "Cache-Control");
    if (!has_cache_control) reply_headers_.emplace_back("Cache-Control", "no-cache");
    if (!begin_stream(replied_ ? status_ : 200, {})) return false;
  }
  std::string frame;
  // The labels and line ends take up to 18 bytes, so 24 covers them; escaping may still make the
  // frame grow.
  frame.reserve(event.size() + data.size() + id.size() + 24);
  if (!id.empty()) frame.append("id:").append(EscapeField(id)).append("\n");
  if (!event.empty()) frame.append("event:").append(EscapeField(event)).append("\n");
  // The empty line ends the event. Id "7", event "tick" and data "x" give
  // "id:7\nevent:tick\ndata:x\n\n".
  frame.append("data:").append(EscapeData(data)).append("\n\n");
  return write_chunk(frame);
}

std::unique_ptr<WebSocket> Call::upgrade_websocket() {
  const bool is_upgrade = request_.method == "GET" && detail::HasToken(request_.header("Connection"), "upgrade") &&
                          EqualFold(request_.header("Upgrade"), "websocket");
  if (!is_upgrade || exchange_ == nullptr || streaming_ || upgraded_) {
    // Only a reply that is still buffered can be turned into the 400; otherwise the caller just
    // gets null.
    if (!streaming_ && !upgraded_) {
      clear_reply();
      set_header("X-Content-Type-Options", "nosniff");
      text(400, "Bad Request\n");
    }
    return nullptr;
  }
  context();
  // Set before the handover, so any reply() from here on is dropped, also when the upgrade fails
  // and only the recorded status changes to 400.
  upgraded_ = true;
  replied_ = true;
  status_ = 101;
  auto socket = exchange_->upgrade(*this);
  if (!socket) status_ = 400;
  return socket;
}

}  // namespace voq::internal::web
