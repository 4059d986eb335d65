#include "pkg/voq/openvpn/openvpn.h"

#include <filesystem>

#include "internal/gofmt/gofmt.h"
#include "internal/orvanta/requests.h"

namespace voq::pkg::voq::openvpn {
namespace {

constexpr const char* kSnatInterfaces = "/device/firewall/user/snat/interfaces";
constexpr const char* kSnatName = "openvpnClient";
// A stream leaves its handler within one poll of openvpn; a client that takes no data could hold
// a write longer, and a stop waits for it no longer than this.
constexpr auto kStreamsEndBound = std::chrono::seconds(5);

}  // namespace

std::unique_ptr<OpenVPN> OpenVPN::New(const std::string& base_folder, Places places, internal::util::Entry logger) {
  auto manager = OvpnManager::NewManager(base_folder, std::move(places), std::move(logger));
  if (!manager) {
    PrintLine(manager.error().message());
    return nullptr;
  }
  std::string config_path = ((*manager)->base_folder() + "/configuration.json");
  return std::make_unique<OpenVPN>(std::move(*manager), std::move(config_path));
}

OpenVPN::OpenVPN(std::unique_ptr<OvpnManager> manager, std::string config_path)
    : configPath_(std::move(config_path)), manager_(std::move(manager)) {}

OpenVPN::~OpenVPN() {
  life_->cancel();
  tasks_.join();
  Close();
}

void OpenVPN::EndStreams(const internal::task::ContextPtr& until) {
  streams_->cancel();
  const auto bound = until ? until : internal::task::Context::WithTimeout(nullptr, kStreamsEndBound);
  // Before the lock: a bound that has already ended wakes the wait at once, on this thread.
  const auto wake = bound->wake_on_cancel(streams_mutex_, streams_left_);
  std::unique_lock lock(streams_mutex_);
  streams_left_.wait(lock, [&] { return open_streams_ == 0 || bound->done(); });
}

void OpenVPN::Close() {
  if (manager_) (void)manager_->Stop();
}

Result<> OpenVPN::SaveConfig() {
  if (!manager_) return Fail(kNoInstance);
  std::string text;
  {
    std::lock_guard lock(save_mutex_);
    text = EncodeConfig(manager_->Config(), true);
    if (text.empty()) return Fail("config content is empty");
    if (auto saved = SavePkgConfig(name_, configPath_, text); !saved) return saved;
  }
  // The device database hears of every save; it has no say in whether the save went well.
  (void)manager_->statUpdate().UpdateDeviceDB("[" + text + "]");
  return {};
}

Result<> OpenVPN::Enable() {
  if (!manager_) return Fail(kNoInstance);
  if (manager_->GetProfile().empty()) return Fail("invalid profile");
  manager_->ResetLiveState();
  return manager_->apply(true);
}

Result<> OpenVPN::Disable() {
  if (!manager_) return Fail(kNoInstance);
  return manager_->apply(false);
}

OvpnConfig OpenVPN::GetConfig() {
  if (!manager_) return OvpnConfig{};
  return manager_->GetSetting().config;
}

void OpenVPN::SetReady(bool ready) {
  if (manager_) manager_->SetReady(ready);
}

Result<> OpenVPN::updateVPNIfaceToRoute(const std::string& profile_path, bool add) {
  if (!manager_) return Fail(kNoInstance);
  // The entry is removed by its name: a device that would not be taken now does not keep it.
  auto device = add ? getVpnTunnel(profile_path) : getVpnIface(profile_path);
  if (!device) return std::unexpected(device.error());
  internal::orvanta::Reply reply;
  if (add) {
    const std::string body = "{\"name\":" + internal::gofmt::JSONQuote(kSnatName) + ",\"wanifaces\":[" +
                             internal::gofmt::JSONQuote(*device) + "]}";
    reply = internal::orvanta::HTTPRequest(nullptr, "POST", kSnatInterfaces, body);
  } else {
    reply = internal::orvanta::HTTPRequest(nullptr, "DELETE", std::string(kSnatInterfaces) + "/" + kSnatName, "");
  }
  if (reply.status != 200) {
    manager_->Logger().Debugf("update vpn interface to route failed, code: %d, message: %s", reply.status, reply.body);
  }
  if (reply.error) return std::unexpected(*reply.error);
  return {};
}

}  // namespace voq::pkg::voq::openvpn
