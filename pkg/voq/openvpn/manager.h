#pragma once
// The device's OpenVPN client as an external openvpn process: its folders and files, its settings
// record with the live state, starting and stopping, log rotation and the log archive.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "pkg/voq/openvpn/client.h"
#include "pkg/voq/openvpn/config.h"
#include "pkg/voq/openvpn/import_export.h"
#include "pkg/voq/openvpn/places.h"
#include "pkg/voq/openvpn/status.h"
#include "pkg/voq/openvpn/zip_writer.h"

namespace voq::pkg::voq::openvpn {

// The record and the error of the poll that refreshed it (none when disabled or when it went well).
struct Setting {
  OvpnConfig config;
  std::optional<Error> error;
};

// One lock guards the record, the client table, the user profile and the run context. Start, stop,
// apply and the restart after a lost management socket are serialised by a second lock, held
// while a client starts or stops, so that overlapping requests leave one client running.
class OvpnManager {
 public:
  // Prepares the folders and files under the base folder and loads the settings; the first failing
  // step's error, and no manager. A null logger means the agent's own.
  [[nodiscard]] static Result<std::unique_ptr<OvpnManager>> NewManager(const std::string& base_folder,
                                                                       Places places = {},
                                                                       internal::util::Entry logger = {});
  // Stops the client.
  ~OvpnManager();
  OvpnManager(const OvpnManager&) = delete;
  OvpnManager& operator=(const OvpnManager&) = delete;

  // Starts openvpn on a profile of the profile folder, stopping whatever runs; a missing or unknown
  // name leaves a running client alone.
  [[nodiscard]] Result<> Start(const std::string& profile);
  // Stops the client and resets the live state; never an error.
  Result<> Stop();
  // Sets Enable and starts (on the record's Profile) or stops.
  [[nodiscard]] Result<> apply(bool enable);
  // After a start that failed: switched off, with the status "connect failed" until the next start
  // or stop. The settings file keeps its switch until the record is saved again.
  void LeaveOff();
  // The installed openvpn's version; empty when it cannot be read.
  [[nodiscard]] std::string getVersion() const;
  // The rotation task of one run: the rule file, then a rotation at once and every period.
  void rotateLog(const internal::task::ContextPtr& context);
  [[nodiscard]] Result<> rotateLogFile(const internal::task::ContextPtr& context) const;
  // Writes a zip of the log folder's files, each under "<folder_name>/<base name>", flushing after
  // every file; never an error (what fails is logged).
  Result<> PackLogFile(const internal::task::ContextPtr& context, const ZipWriter::Sink& writer,
                       std::string_view folder_name) const;

  // Profile rules.
  [[nodiscard]] Result<> UpdateSetting(std::string_view body);
  [[nodiscard]] Result<> UpdateVoqSetting(std::string_view body);
  [[nodiscard]] Result<> DelClientConfig(const std::string& name);

  // Live state.
  [[nodiscard]] Result<> getStatus();
  // Refreshes the live state from openvpn when enabled, then a copy of the whole record.
  [[nodiscard]] Setting GetSetting();
  // Applies a hook script's report.
  [[nodiscard]] Result<> UpdateStatusEvent(std::string_view body);

  // Accessors.
  [[nodiscard]] std::string GetProfile() const;
  void SetProfile(const std::string& name);
  [[nodiscard]] bool GetEnable() const;
  [[nodiscard]] bool GetReady() const;
  void SetReady(bool ready);
  [[nodiscard]] const internal::util::Entry& Logger() const { return logger_; }
  [[nodiscard]] int Validate(std::string_view) const { return 0; }
  // A copy of the record as it stands, without asking openvpn.
  [[nodiscard]] OvpnConfig Config() const;
  // Connected false, Status "disconnected", the network texts empty.
  void ResetLiveState();
  [[nodiscard]] std::string UserProfile() const;

  [[nodiscard]] ImportExport& imExport() { return imExport_; }
  [[nodiscard]] const OvpnStatus& statUpdate() const { return statUpdate_; }
  [[nodiscard]] const Places& places() const { return places_; }
  [[nodiscard]] const std::string& base_folder() const { return base_folder_; }
  [[nodiscard]] std::string UpScriptPath() const;
  [[nodiscard]] std::string DownScriptPath() const;
  // The copy of the checked profile that a started openvpn runs on (gone while none runs).
  [[nodiscard]] std::string RunningProfilePath() const;
  // The running client (tests look at its runs and error); null when none.
  [[nodiscard]] std::shared_ptr<OvpnClient> client() const;
  // Holds off starts, stops and restarts while the result lives (tests line up overlapping polls).
  [[nodiscard]] std::unique_lock<std::mutex> HoldControlForTesting() { return std::unique_lock(control_); }

 private:
  OvpnManager(std::string base_folder, Places places, internal::util::Entry logger, OvpnConfig config,
              std::string token);

  // Ends an openvpn that an earlier run of the daemon left running on the profile copy.
  void EndLeftover();
  // openvpn's log folder checked, the log root's own file (see PrepareLogFiles).
  [[nodiscard]] Result<> PrepareLog() const;
  [[nodiscard]] Result<> StartLocked(const std::string& profile);
  // A start that cannot go ahead: whatever ran is stopped and the status says the switch failed.
  [[nodiscard]] Result<> Refuse(const std::string& name, const Error& error);
  void StopLocked();
  void ResetLiveLocked();

  const std::string base_folder_;
  const Places places_;
  const internal::util::Entry logger_;
  const OvpnStatus statUpdate_;
  ImportExport imExport_;

  std::mutex control_;  // start, stop, apply, restart
  mutable std::mutex mutex_;
  OvpnConfig config_;
  std::string profile_;  // the user's own profile
  std::map<std::string, std::shared_ptr<OvpnClient>> clients_;
  internal::task::ContextPtr ctx_;
  std::thread rotation_;
  // Counts starts and stops, so that a poll that began before one does not act after it.
  std::uint64_t generation_ = 0;
};

}  // namespace voq::pkg::voq::openvpn
