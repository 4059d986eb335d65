// The monitor stream route: the present values of tags of one provider and source, read once,
// streamed periodically or streamed on change, over server-sent events or a WebSocket. A stream
// watches its topics for as long as it runs, so that system tags are sampled meanwhile.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "corvane/internal/utils/clock.h"
#include "corvane/pellix/api/monitor/monitor.h"
#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/helper/request.h"
#include "corvane/pellix/model/json_value.h"
#include "internal/gofmt/gofmt.h"
#include "internal/util/path_escape.h"
#include "internal/web/web.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

namespace task = voq::internal::task;
namespace web = voq::internal::web;
using helper::Reply;
using helper::RequestData;
using helper::Resp;

constexpr std::array<std::string_view, 6> kQueryKeys = {"tags",    "ms",        "streamInterval",
                                                        "compute", "onChanged", "token"};
constexpr std::int64_t kMinStreamInterval = 1000;

using helper::Message;

// A watcher id of its own per stream: the Unix time in nanoseconds, moved on by one when two
// streams start within the same nanosecond, so that one stream's end never removes another's.
std::string StreamWatcherId() {
  return std::string(kStreamWatcherMark) + std::to_string(internal::utils::UniqueUnixNanos());
}

// The stream's watcher on its topics, from its set-up to its end, whatever ends it.
class StreamWatch {
 public:
  StreamWatch(Monitor& monitor, const std::vector<std::string>& topics)
      : monitor_(monitor), topics_(topics), id_(StreamWatcherId()) {
    // A refused registration does not stop the stream.
    (void)monitor_.tagControl(true, id_, topics_);
  }
  ~StreamWatch() { (void)monitor_.tagControl(false, id_, topics_); }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

 private:
  Monitor& monitor_;
  const std::vector<std::string>& topics_;
  const std::string id_;
};

std::string ToText(const std::vector<dx::HubData>& values) {
  return dx::ToJSON(values);
}

// An "Origin" that is absent or names the request's own host.
bool SameOrigin(const web::Call& call) {
  const std::string origin = call.header("Origin");
  if (origin.empty()) return true;
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view host = std::string_view(origin).substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return web::EqualFold(host, call.header("Host"));
}

void BeginEventStream(web::Call& call) {
  call.set_header("Cache-Control", "no-cache");
  call.set_header("Connection", "keep-alive");
  call.set_header("X-Accel-Buffering", "no");
  // The headers go out at once: the client sees its stream has begun, and from here on its leaving
  // ends the call's context even while nothing is sent.
  (void)call.begin_stream(200, "text/event-stream");
}

// Runs `produce` (which writes through the given function, and returns when the stream's context
// ends or a write fails) on a writer thread while this thread waits; a second thread reads and
// drops whatever the client sends, so that its close or its leaving ends the stream.
Reply WebSocketStream(
    web::Call& call,
    const std::function<void(const task::ContextPtr&, const std::function<bool(std::string_view)>&)>& produce) {
  if (!SameOrigin(call)) {
    return Message(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  auto socket = call.upgrade_websocket();
  // A refused handshake has been answered by the upgrade itself.
  if (!socket) return Reply{0, {}};

  const task::ContextPtr streamContext = task::Context::WithCancel(call.context());
  std::atomic<bool> clientGone{false};
  std::jthread reader;
  std::jthread writer;
  // Declared after the threads, so it runs first on every way out: the threads wait for it.
  struct EndStream {
    const task::ContextPtr& context;
    ~EndStream() { context->cancel(); }
  } endStream{streamContext};
  try {
    reader = std::jthread([&] {
      while (socket->read()) {
      }
      clientGone = true;
      streamContext->cancel();
    });
    writer = std::jthread([&] {
      try {
        produce(streamContext, [&](std::string_view text) {
          if (socket->write_text(text)) return true;
          streamContext->cancel();
          return false;
        });
      } catch (const std::exception&) {
      }
      streamContext->cancel();
    });
  } catch (const std::system_error&) {
    streamContext->cancel();
  }
  streamContext->wait();
  if (writer.joinable()) writer.join();
  // A client that is still there gets a close, whose answer (or the close's time-out) also ends
  // the reader's wait. The request's context is left alone: once the close handshake is over the
  // socket is closed, and breaking the connection through that context would reach a descriptor
  // that may belong to another connection by then.
  if (!clientGone) socket->close();
  if (reader.joinable()) reader.join();
  return Reply{0, {}};
}

}  // namespace

Reply Monitor::GetMonitorStats(RequestData& request) {
  for (const auto& [key, values] : request.Query) {
    if (std::ranges::find(kQueryKeys, key) == kQueryKeys.end()) {
      return Message(400, voq::internal::gofmt::Sprintf("invalid input, err: invalid query key (%s)", key));
    }
  }
  MonitorParams params;
  params.Load(request);
  const std::vector<std::string> topics = searchTopics(params.provider, params.source, params, request);
  if (topics.empty()) return Message(400, "tag(s) not exist");
  if (params.streamInterval > 0) return getStreamStatus(request, topics, params);
  if (params.onchagned) return getStatusOnChanged(request, topics, params);
  std::vector<helper::RawJSON> values;
  for (const auto& value : getOneTimeStatus(topics, params)) values.push_back(helper::RawJSON{dx::ToJSON(value)});
  return Reply{200, helper::RespBody(std::move(values))};
}

std::vector<std::string> Monitor::searchTopics(const std::string& provider, const std::string& source,
                                               const MonitorParams& params, const RequestData& request) {
  std::set<std::string> known;
  const task::ContextPtr context = request.GinCtx != nullptr ? request.GinCtx->context() : nullptr;
  const auto listed = helper::HttpGet(helper::CurrentHubDefaults()->platform_api +
                                          "/tags/list?provider=" + voq::internal::util::EscapeSegment(provider),
                                      context);
  if (listed.status == 200 && listed.body) {
    if (auto body = model::JsonValue::ParseFirst(*listed.body); body && body->is_object()) {
      const auto data = body->object().find("data");
      if (data != body->object().end() && data->second.is_array()) {
        for (const auto& entry : data->second.array()) {
          if (auto tag = model::DecodeTag(entry)) known.insert(dx::GetTopic(tag->PrvdName, tag->SrcName, tag->TagName));
        }
      }
    }
  }
  for (auto& topic : mgr_->Keys(provider, source)) known.insert(std::move(topic));

  std::vector<std::string> topics;
  if (!params.filter.empty()) {
    bool any = false;
    for (const auto& name : params.filter) {
      topics.push_back(dx::GetTopic(provider, source, name));
      any = any || known.contains(topics.back());
    }
    if (!any) topics.clear();
    return topics;
  }
  if (source.empty()) return topics;
  topics.assign(known.begin(), known.end());
  return topics;
}

std::vector<dx::HubData> Monitor::getOneTimeStatus(const std::vector<std::string>& topics,
                                                   const MonitorParams& /*params*/) {
  // No request sets a time window or a compute method, so the present values are what is read.
  return mgr_->ReadBulk(topics);
}

Reply Monitor::getStreamStatus(RequestData& request, const std::vector<std::string>& topics,
                               const MonitorParams& params) {
  if (params.streamInterval < kMinStreamInterval) {
    return Message(400, "steaming interval has to be larger than 1000ms");
  }
  web::Call& call = *request.GinCtx;
  const StreamWatch watch(*this, topics);
  const auto interval = std::chrono::milliseconds(params.streamInterval);

  if (params.streamMethod == "websocket") {
    return WebSocketStream(call, [&](const task::ContextPtr& context, const auto& write) {
      do {
        if (!write(ToText(getOneTimeStatus(topics, params)))) return;
      } while (!context->wait_for(interval));
    });
  }

  BeginEventStream(call);
  const task::ContextPtr context = call.context();
  for (std::uint64_t id = 1;; ++id) {
    // A failed write ends the stream: nothing can follow the headers already sent.
    if (!call.sse_event("message", ToText(getOneTimeStatus(topics, params)), std::to_string(id))) break;
    if (context->wait_for(interval)) break;
  }
  return Reply{0, {}};
}

Reply Monitor::getStatusOnChanged(RequestData& request, const std::vector<std::string>& topics,
                                  const MonitorParams& params) {
  web::Call& call = *request.GinCtx;
  const StreamWatch watch(*this, topics);

  // Sends each changed value once: a value whose time stamp was sent already (or was never
  // written, time stamp 0) is skipped.
  const auto relay = [&](const task::ContextPtr& context, const std::function<bool(std::string_view)>& send) {
    auto listener = mgr_->TagOnChangedListener(context, topics);
    std::map<std::string, std::uint64_t> lastSent;
    while (auto topic = listener->Pop(context)) {
      const dx::HubData value = mgr_->Read(*topic);
      std::uint64_t& last = lastSent[*topic];
      if (value.AtMs == last) continue;
      last = value.AtMs;
      if (!send(dx::ToJSON(value))) return;
    }
  };

  if (params.streamMethod == "websocket") return WebSocketStream(call, relay);

  BeginEventStream(call);
  const task::ContextPtr context = task::Context::WithCancel(call.context());
  relay(context, [&](std::string_view data) { return call.sse_event("", data); });
  context->cancel();
  return Reply{0, {}};
}

}  // namespace voq::corvane::pellix::api::monitor
