#pragma once
// The VPN as the device-management service sees it: the process manager behind it, the saved
// settings record, switching the client on and off, and the handlers of the route group
// "/openvpn" (the service binds them on its HTTP API).
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"
#include "internal/web/web.h"
#include "pkg/voq/openvpn/manager.h"

namespace voq::pkg::voq::openvpn {

// What every operation answers when there is no manager.
inline constexpr const char* kNoInstance = "OpenVpn instance not found";

class OpenVPN {
 public:
  // Builds the manager over the base folder; when that fails its error is printed on standard
  // output and there is no facade.
  [[nodiscard]] static std::unique_ptr<OpenVPN> New(const std::string& base_folder, Places places = {},
                                                    internal::util::Entry logger = {});
  // A facade over a manager; without one every operation fails with "OpenVpn instance not found".
  OpenVPN(std::unique_ptr<OvpnManager> manager, std::string config_path);
  // Stops the client and waits for the saves that reports started.
  ~OpenVPN();
  OpenVPN(const OpenVPN&) = delete;
  OpenVPN& operator=(const OpenVPN&) = delete;

  // Stops the client.
  void Close();
  // Ends the open event streams, and every one opened afterwards, at once, and waits until they
  // have left their handlers or `until` ends (none: a few seconds).
  void EndStreams(const internal::task::ContextPtr& until);
  // Saves the record and posts it to the platform's device database.
  [[nodiscard]] Result<> SaveConfig();
  // Switches the client on with the record's Profile.
  [[nodiscard]] Result<> Enable();
  // Switches the client off.
  [[nodiscard]] Result<> Disable();
  // The record, refreshed from openvpn when enabled (the poll's error dropped).
  [[nodiscard]] OvpnConfig GetConfig();
  void SetReady(bool ready);
  // Registers (add) or removes the profile's tunnel device as the platform firewall's source-NAT
  // interface "openvpnClient".
  [[nodiscard]] Result<> updateVPNIfaceToRoute(const std::string& profile_path, bool add);

  [[nodiscard]] OvpnManager* manager() { return manager_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& config_path() const { return configPath_; }

  // Handlers of the group "/openvpn".
  void GetOvpnSetting(internal::web::Call& call);     // GET (root), "?event" streams
  void ImportOvpnProfile(internal::web::Call& call);  // POST "/profile"
  void ExportOvpnProfile(internal::web::Call& call);  // GET "/profile"
  void DelOvpnProfile(internal::web::Call& call);     // DELETE "/profile"
  void UpdateOvpnStatus(internal::web::Call& call);   // PUT "/status"
  void ExportOvpnLog(internal::web::Call& call);      // GET "/log"
  void GetVoqOvpn(internal::web::Call& call);         // GET "/voq"
  void PatchVoqOvpn(internal::web::Call& call);       // PATCH "/voq"
  // Bound to no route.
  void PatchOvpnSetting(internal::web::Call& call);
  void UploadVOQProfile(internal::web::Call& call);

 private:
  void StreamSetting(internal::web::Call& call);

  const std::string name_ = "openvpn";
  const std::string configPath_;
  const std::unique_ptr<OvpnManager> manager_;
  // Saves write the settings file and then copy it: one at a time.
  std::mutex save_mutex_;
  // Ends with the facade: the delayed saves after reports wait on it.
  const internal::task::ContextPtr life_ = internal::task::Context::WithCancel(internal::task::Context::Background());
  // Ends with EndStreams or with the facade: the event streams end with it.
  const internal::task::ContextPtr streams_ = internal::task::Context::WithCancel(life_);
  std::mutex streams_mutex_;
  std::condition_variable streams_left_;
  std::size_t open_streams_ = 0;
  internal::task::TaskGroup tasks_;
};

}  // namespace voq::pkg::voq::openvpn
