#include "pkg/voq/openvpn/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/plainlog/plainlog.h"
#include "internal/qzlog/qzlog.h"
#include "pkg/voq/openvpn/config.h"
#include "pkg/voq/openvpn/manager.h"
#include "pkg/voq/openvpn/profile_check.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::base::ErrnoText;
using internal::base::FileDescriptor;
using internal::gofmt::Sprintf;

constexpr const char* kAuditSource = "OpenVPN Client";
constexpr const char* kAuditServer = "OpenVPN Server";

int Millis(std::chrono::milliseconds duration) {
  return static_cast<int>(std::min<std::int64_t>(duration.count(), 1 << 30));
}

// Waits until the socket is ready for `events`; false on time-out (errno ETIMEDOUT) or error.
bool Ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  while (true) {
    const int ready = ::poll(&entry, 1, Millis(limit));
    if (ready > 0) return true;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

class ManagementConnection {
 public:
  ManagementConnection(std::string path, std::chrono::milliseconds limit) : path_(std::move(path)), limit_(limit) {}

  // Only a failure of the connect step itself carries its errno: the status poll tells by it a
  // socket that is not there (ENOENT) from one that nobody listens on (ECONNREFUSED).
  Result<> Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return ConnectFailure(EINVAL);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_.get() < 0) return Fail("dial unix " + path_ + ": socket: " + ErrnoText(errno));
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
    if (errno != EINPROGRESS) return ConnectFailure(errno);
    if (!Ready(fd_.get(), POLLOUT, limit_)) return Fail("dial unix " + path_ + ": i/o timeout");
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return ConnectFailure(error);
    return {};
  }

  Result<> Write(std::string_view text) {
    while (!text.empty()) {
      if (!Ready(fd_.get(), POLLOUT, limit_)) return Fail(Failure("write", "i/o timeout"));
      const ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(Failure("write", "write: " + ErrnoText(errno)));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<std::string> ReadOnce(std::size_t most) {
    if (!Ready(fd_.get(), POLLIN, limit_)) return Fail(Failure("read", "i/o timeout"));
    std::string buffer(most, '\0');
    ssize_t n = -1;
    do {
      n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Failure("read", "read: " + ErrnoText(errno)));
    if (n == 0) return Fail("EOF");
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  std::unexpected<::voq::Error> ConnectFailure(int error_number) const {
    return std::unexpected(::voq::Error("dial unix " + path_ + ": connect: " + ErrnoText(error_number), error_number));
  }
  std::string Failure(std::string_view operation, std::string_view reason) const {
    return std::string(operation) + " unix ->" + path_ + ": " + std::string(reason);
  }

  std::string path_;
  std::chrono::milliseconds limit_;
  FileDescriptor fd_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
};

// The first line with at least seven commas, from its start to its end (a carriage return
// included); empty when there is none.
std::string StateLine(std::string_view answer) {
  while (!answer.empty()) {
    const std::size_t end = answer.find('\n');
    const std::string_view line = answer.substr(0, end);
    if (std::count(line.begin(), line.end(), ',') >= 7) return std::string(line);
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return {};
}

std::vector<std::string> SplitCommas(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = line.find(',', at);
    fields.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return fields;
    at = comma + 1;
  }
}

}  // namespace

Result<std::string> OvpnStatus::Report() const {
  ManagementConnection connection(places_.management_socket, places_.management_io_limit);
  if (auto connected = connection.Connect(); !connected) return std::unexpected(connected.error());
  if (auto written = connection.Write("state\n"); !written) return std::unexpected(written.error());
  std::this_thread::sleep_for(places_.management_answer_delay);
  auto answer = connection.ReadOnce(1024);
  if (!answer) return answer;
  std::string line = StateLine(*answer);
  if (auto written = connection.Write("quit\n"); !written) {
    PrintLine("quit failed: " + written.error().message());
    return std::unexpected(written.error());
  }
  return line;
}

Result<> OvpnStatus::UpdateDeviceDB(std::string_view text) const {
  PrintLine("[Update Device DB] " + std::string(text));
  internal::httpclient::Request request;
  request.method = "POST";
  request.url = places_.device_db_url;
  request.headers = {{"zk-api-token", token_}};
  request.body = std::string(text);
  request.keep_alive = false;
  auto answer = internal::httpclient::Do(request);
  if (!answer) {
    internal::plainlog::Print(answer.error().message());
    return std::unexpected(answer.error());
  }
  return {};
}

Result<std::string> OvpnStatus::getDevNetmask(std::string_view device) const {
  if (device.empty()) return Fail("dev is empty");
  const std::string name(device);
  if (::if_nametoindex(name.c_str()) == 0) return Fail("route ip+net: no such network interface");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("route ip+net: " + ErrnoText(errno));
  std::optional<std::string> mask;
  for (const ifaddrs* entry = list; entry != nullptr && !mask; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name || entry->ifa_addr == nullptr ||
        entry->ifa_netmask == nullptr) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      if (::inet_ntop(AF_INET, &netmask->sin_addr, text, sizeof text)) mask = text;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* netmask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      if (::inet_ntop(AF_INET6, &netmask->sin6_addr, text, sizeof text)) mask = text;
    }
  }
  ::freeifaddrs(list);
  if (!mask) return Fail("get dev netmask failed");
  return *mask;
}

Result<std::string> getVpnIface(const std::string& profile_path) {
  // The device openvpn opens, or none: the firewall is never told a name of another line, of a
  // block's content, or one that is no device's.
  auto device = ProfileDevice(profile_path);
  if (!device) return std::unexpected(device.error());
  if (device->dev == "tun") return std::string("tun0");
  if (device->dev == "tap") return std::string("tap0");
  return device->dev;
}

Result<std::string> getVpnTunnel(const std::string& profile_path) {
  auto device = ProfileDevice(profile_path);
  if (!device) return std::unexpected(device.error());
  const std::string& dev = device->dev;
  // From openvpn(8): dev is tunX, tapX (X omitted for a dynamic device), null, or an arbitrary name
  // (Linux makes a device of that name); dev-type, tun or tap, gives the type of a name that does
  // not begin with tun or tap.
  constexpr const char* kTunnels = "use tun, tap, tunN, tapN or a name that no device has";
  if (device->dev_type && *device->dev_type != "tun" && *device->dev_type != "tap") {
    return Fail(Sprintf("profile dev-type %q opens no tunnel: openvpn takes tun or tap", *device->dev_type));
  }
  if (dev == "null") return Fail(Sprintf("profile dev %q opens no tunnel: %s", dev, kTunnels));
  if (dev == "tun" || dev == "tap") return dev + "0";
  const bool named_type = dev.starts_with("tun") || dev.starts_with("tap");
  if (named_type && dev.size() > 3 &&
      std::all_of(dev.begin() + 3, dev.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return dev;
  }
  if (!named_type && !device->dev_type) {
    return Fail(
        Sprintf("profile dev %q needs \"dev-type tun\" or \"dev-type tap\": openvpn tells the type from the "
                "name only for names that begin with tun or tap",
                dev));
  }
  // openvpn would open the existing device instead of making a tunnel, and fail: the firewall would
  // be told a device that carries other traffic (the uplink, say).
  if (::if_nametoindex(dev.c_str()) != 0) {
    return Fail(
        Sprintf("profile dev %q is an existing network device, not a tunnel that openvpn can open: %s", dev, kTunnels));
  }
  return dev;
}

Result<> OvpnManager::getStatus() {
  std::shared_ptr<OvpnClient> running;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find("openvpn"); found != clients_.end()) running = found->second;
    generation = generation_;
  }
  if (!running) return {};
  if (running->err()) {
    // openvpn ended for good without a switch-off (a stop takes the client out of the table first):
    // it is not connecting, and no restart follows. The runner has logged why.
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      config_.Connected = false;
      config_.Status = "connect failed";
    }
    return {};
  }
  auto line = statUpdate_.Report();
  if (!line) {
    {
      std::lock_guard lock(mutex_);
      if (generation == generation_) {
        config_.Connected = false;
        config_.Status = "connect failed";
      }
    }
    logger_.Info(line.error().message());
    return std::unexpected(line.error());
  }
  const std::vector<std::string> fields = SplitCommas(*line);
  std::optional<std::pair<std::string, std::string>> event;  // server name, state
  Result<> result;
  {
    std::lock_guard lock(mutex_);
    // A start or stop since the poll began has set the state of another process: it stands.
    if (generation != generation_) return {};
    config_.Nwk.LocalIP.clear();
    config_.Nwk.RemoteIP.clear();
    if (fields.size() < 7) {
      event.emplace(kAuditServer, "disconnect");
      config_.Connected = false;
      config_.Status = "connect failed";
      result = Fail(*line);
    } else if (fields[1] == "CONNECTED") {
      if (!config_.Connected) {
        event.emplace("", "connected");
        config_.Connected = true;
        config_.Status = "connected";
      }
      config_.Nwk.LocalIP = fields[3];
      config_.Nwk.RemoteIP = fields[4];
    } else if (config_.Connected) {
      event.emplace(kAuditServer, "disconnect");
      config_.Connected = false;
      config_.Status = "disconnected";
    }
  }
  if (event) internal::qzlog::PostAppClientConnectionConnect(kAuditSource, event->first, event->second);
  return result;
}

Setting OvpnManager::GetSetting() {
  std::optional<Error> error;
  bool enabled = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    enabled = config_.Enable;
    generation = generation_;
  }
  if (enabled) {
    if (auto status = getStatus(); !status) {
      error = status.error();
      logger_.Info(status.error().message());
      // Only the connect step to the management socket gives the error an errno. openvpn makes its
      // socket a moment after it starts, and removes it as it ends: while its process runs (or is
      // about to, or has not been waited for yet) a missing socket is a start in progress too, not
      // an openvpn to start again.
      const int code = status.error().code();
      bool live = false;
      if (code == ENOENT) {
        std::lock_guard lock(mutex_);
        const auto found = clients_.find("openvpn");
        live = generation == generation_ && found != clients_.end() && found->second->live();
      }
      if (code == ECONNREFUSED || live) {
        logger_.Info("connecting " + places_.management_socket + " is not read");
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
          config_.Status = "connecting";
          config_.Connected = false;
        }
      } else if (code == ENOENT) {
        logger_.Info("restart OpenVPN client");
        std::lock_guard control(control_);
        std::string profile;
        bool current = false;
        {
          std::lock_guard lock(mutex_);
          current = generation == generation_;
          profile = config_.Profile;
        }
        // Overlapping polls that all found the socket missing restart the client once.
        if (current) {
          StopLocked();
          (void)StartLocked(profile);
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  return Setting{.config = config_, .error = std::move(error)};
}

Result<> OvpnManager::UpdateStatusEvent(std::string_view body) {
  OvpnConfig decoded;
  if (auto read = DecodeConfig(body, decoded); !read) return read;
  if (!internal::jsonpath::Get(body, "connected").exists) return Fail("request body missing property `connected`");
  std::optional<std::string> netmask;
  if (decoded.Connected && decoded.Nwk.Netmask.empty() && !decoded.Nwk.Gateway.empty()) {
    logger_.Warn("get netmask failed from up srcipt");
    auto mask = statUpdate_.getDevNetmask(internal::jsonpath::Get(body, "dev").str());
    if (!mask) logger_.Errorf("get netmask failed; error: %s", mask.error().message());
    netmask = mask ? *mask : std::string();
  }
  std::string remote;
  {
    std::lock_guard lock(mutex_);
    const struct {
      const char* path;
      const std::string& value;
      std::string& field;
    } members[] = {{"network.remoteIp", decoded.Nwk.RemoteIP, config_.Nwk.RemoteIP},
                   {"network.localIp", decoded.Nwk.LocalIP, config_.Nwk.LocalIP},
                   {"network.gateway", decoded.Nwk.Gateway, config_.Nwk.Gateway},
                   {"network.netmask", decoded.Nwk.Netmask, config_.Nwk.Netmask}};
    for (const auto& member : members) {
      if (internal::jsonpath::Get(body, member.path).exists) member.field = member.value;
    }
    if (netmask) config_.Nwk.Netmask = *netmask;
    config_.Connected = decoded.Connected;
    config_.Status = decoded.Connected ? "connected" : "disconnected";
    remote = config_.Nwk.RemoteIP;
  }
  internal::qzlog::PostAppClientConnectionConnect(kAuditSource, remote, decoded.Connected ? "connected" : "disconnect");
  return {};
}

}  // namespace voq::pkg::voq::openvpn
