// GET /voq/monitor: the service record for a plain request, the status stream for a WebSocket
// upgrade. Each stream has a channel of its own (room for 10 records) that starts with the current
// status record; the status changes are offered to every open stream (Voq::event).
#include <system_error>
#include <thread>

#include "internal/server/server.h"
#include "pkg/voq/service.h"
#include "pkg/voq/system/request_scope.h"

namespace voq::pkg::voq {

using internal::web::Call;

namespace {

constexpr std::size_t kStreamRoom = 10;
constexpr const char* kUpgradeFailed = "websocker create failed";

// The same-origin rule of browsers' WebSocket clients: no Origin header, or one that names the
// host the request went to.
bool SameOrigin(const Call& call) {
  const std::string origin = call.header("Origin");
  if (!call.request().has_header("Origin")) return true;
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string host = origin.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return internal::web::EqualFold(host, call.header("Host"));
}

}  // namespace

void Voq::getMonitor(Call& call) {
  if (call.header("Upgrade") != "websocket") {
    internal::server::ReplyDataRaw(call, 200, EncodeSetting(record(), -1));
    return;
  }
  if (auto streamed = stateStream(call); !streamed) {
    // Over an upgraded connection this reply goes nowhere.
    internal::server::HTTPErrorBadRequest("err:%s", streamed.error());
  }
}

Result<> Voq::stateStream(Call& call) {
  if (!SameOrigin(call)) {
    call.set_header("Sec-Websocket-Version", "13");
    call.set_header("X-Content-Type-Options", "nosniff");
    call.text(403, "Forbidden\n");
    return Fail(kUpgradeFailed);
  }
  const auto socket = call.upgrade_websocket();
  if (!socket) return Fail(kUpgradeFailed);

  // The stream ends with the request, with the service, or when the client leaves: the client is
  // watched by a reader that drops whatever it sends.
  const system::RequestScope scope(call, api_);
  const auto& ctx = scope.ctx();
  auto channel = std::make_shared<StatusChannel>(kStreamRoom);
  std::thread reader;
  try {
    reader = std::thread([&socket, &ctx] {
      while (socket->read()) {
      }
      ctx->cancel();
    });
  } catch (const std::system_error& error) {
    socket->close();
    return Fail(error.what());
  }
  addStatusChannel(channel);

  Result<> outcome;
  while (auto text = channel->Pop(ctx)) {
    if (auto written = socket->write_text(*text); !written) {
      outcome = std::unexpected(written.error());
      break;
    }
  }
  removeStatusChannel(channel);
  socket->close();
  reader.join();
  return outcome;
}

}  // namespace voq::pkg::voq
