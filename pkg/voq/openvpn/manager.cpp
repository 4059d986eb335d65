#include "pkg/voq/openvpn/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/settings.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/openvpn/files.h"
#include "pkg/voq/openvpn/leftover.h"
#include "pkg/voq/openvpn/log_tail.h"
#include "pkg/voq/openvpn/process.h"
#include "pkg/voq/openvpn/profile_check.h"
#include "pkg/voq/openvpn/root_folder.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace task = internal::task;
using internal::base::PathErrorText;

constexpr const char* kProfileFolder = "conf.d";
constexpr const char* kScriptFolder = "script.d";
constexpr const char* kUpScript = "ovpn-up.sh";
constexpr const char* kDownScript = "ovpn-down.sh";
constexpr const char* kClientName = "openvpn";
// The copy of the checked profile that openvpn runs on, beside its management socket.
constexpr const char* kRunningProfile = "profile.ovpn";
constexpr mode_t kRunningProfileMode = 0600;

// Profiles hold client keys; the hook scripts run as root, so only root may change them.
constexpr mode_t kProfileFolderMode = 0700;
constexpr mode_t kScriptMode = 0755;
constexpr mode_t kSampleMode = 0644;
constexpr mode_t kRunFolderMode = 0755;
constexpr mode_t kLogFolderMode = 0755;
// What openvpn logs may hold what its server pushes, and a log written at a debugging level (before
// profiles were held to the levels for normal use) its keys: root's alone.
constexpr mode_t kLogMode = 0600;
// The copies that the rotation rule keeps ("rotate 2") get the log's mode from it; those made
// before the log was root's alone are closed too.
constexpr const char* kRotatedLogs[] = {".1", ".2"};

std::string Join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

std::string Parent(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

Result<> WriteScript(const std::string& path, std::string_view content) {
  if (auto written = conf::WriteFileAtomic(path, content, std::filesystem::perms(kScriptMode)); !written) {
    return written;
  }
  return OwnByRoot(path);
}

// Prepares every folder and file; the first failure ends it.
Result<> Prepare(const std::string& base, const Places& places) {
  const std::string profiles = Join(base, kProfileFolder);
  const std::string scripts = Join(base, kScriptFolder);
  if (auto made = MakeFolder(Parent(places.pid_file), kRunFolderMode); !made) return made;
  if (auto made = MakeFolder(profiles, kProfileFolderMode); !made) return made;
  if (auto made = createFileIfNotFound(Join(profiles, kSampleProfile), SampleProfile(), kSampleMode); !made)
    return made;
  if (auto made = MakeFolder(scripts, kScriptMode); !made) return made;
  if (auto owned = OwnByRoot(scripts); !owned) return owned;
  if (auto written = WriteScript(Join(scripts, kUpScript), UpScript()); !written) return written;
  if (auto written = WriteScript(Join(scripts, kDownScript), DownScript()); !written) return written;
  // Checked again before every start, which refuses to run openvpn when it does not hold. So is the
  // log (PrepareLog), which the manager prepares once it can log.
  (void)OpenRootFolder(Parent(places.management_socket), true);
  return {};
}

// openvpn's log: root's openvpn appends to it by its path at every run, and logrotate, as root,
// renames and copies it and its copies. Its folder is checked as openvpn's own folder is, down its
// whole path; the folder gets its mode through its handle (an older version made it open to all),
// and the log and the copies that the rotation keeps are root's alone, each a file of its own.
// True when something that stood at one of their names was taken away.
Result<bool> PrepareLogFiles(const std::string& log_file) {
  const std::string folder_path = Parent(log_file);
  auto folder = OpenRootFolder(folder_path, true, {.mode = kLogFolderMode, .set = true});
  if (!folder) return std::unexpected(folder.error());
  const std::string name = std::filesystem::path(log_file).filename().string();
  bool replaced = false;
  for (const char* suffix : kRotatedLogs) {
    auto owned = OwnFileAt(*folder, folder_path, name + suffix, kLogMode, false);
    if (!owned) return std::unexpected(owned.error());
    replaced = replaced || *owned;
  }
  auto owned = OwnFileAt(*folder, folder_path, name, kLogMode);
  if (!owned) return std::unexpected(owned.error());
  return replaced || *owned;
}

}  // namespace

Result<std::unique_ptr<OvpnManager>> OvpnManager::NewManager(const std::string& base_folder, Places places,
                                                             internal::util::Entry logger) {
  std::error_code error;
  const std::string base = std::filesystem::absolute(base_folder, error).lexically_normal().string();
  if (error) return Fail(PathErrorText("abs", base_folder, error.value()));
  if (auto prepared = Prepare(base, places); !prepared) return std::unexpected(prepared.error());

  const OvpnConfig defaults;
  OvpnConfig config = defaults;
  const auto [text, source] = LoadPkgConfig("openvpn", Join(base, "configuration.json"), defaults);
  if (auto decoded = DecodeConfig(text, config); !decoded) {
    PrintLine("load configuration error: , use default config " + decoded.error().message());
    config = defaults;
  }
  if (!logger.logger()) logger = internal::util::LogNew();
  std::unique_ptr<OvpnManager> manager(new OvpnManager(base, std::move(places), logger.WithField("origin", "OpenVPN"),
                                                       std::move(config), internal::util::GetCloudSetting().APIToken));
  if (auto log = manager->PrepareLog(); !log) {
    manager->logger_.Warnf("openvpn does not start until its log is mended: %v", log.error());
  }
  manager->EndLeftover();
  const std::string version = manager->getVersion();
  std::lock_guard lock(manager->mutex_);
  manager->config_.Version = version;
  if (manager->config_.Profile != kVoqProfile) manager->profile_ = manager->config_.Profile;
  manager->ResetLiveLocked();
  return manager;
}

OvpnManager::OvpnManager(std::string base_folder, Places places, internal::util::Entry logger, OvpnConfig config,
                         std::string token)
    : base_folder_(std::move(base_folder)),
      places_(std::move(places)),
      logger_(std::move(logger)),
      statUpdate_(std::move(token), places_),
      imExport_(Join(base_folder_, kProfileFolder)),
      config_(std::move(config)) {}

OvpnManager::~OvpnManager() {
  (void)Stop();
}

std::string OvpnManager::UpScriptPath() const {
  return Join(Join(base_folder_, kScriptFolder), kUpScript);
}

std::string OvpnManager::DownScriptPath() const {
  return Join(Join(base_folder_, kScriptFolder), kDownScript);
}

std::string OvpnManager::RunningProfilePath() const {
  return Join(Parent(places_.management_socket), kRunningProfile);
}

void OvpnManager::EndLeftover() {
  LeftoverConfigs configs{.copies = {RunningProfilePath()}, .profile_folder = imExport_.folder()};
  configs.copies.insert(configs.copies.end(), places_.earlier_profile_copies.begin(),
                        places_.earlier_profile_copies.end());
  const auto ended = EndLeftOpenvpn(places_.pid_file, configs, places_.stop_grace);
  if (!ended) return;
  if (ended->other_user) {
    logger_.Warnf("the pid file %s names openvpn %d on %s, which runs as uid %d, not as root: left alone",
                  places_.pid_file, ended->pid, ended->config, *ended->other_user);
    return;
  }
  if (ended->killed) {
    logger_.Errorf(
        "openvpn %d, left running by an earlier run, did not end within %v of SIGTERM and was killed: "
        "routes it added may stay",
        ended->pid, places_.stop_grace);
  } else {
    logger_.Warnf("openvpn %d, left running by an earlier run, has ended", ended->pid);
  }
  // The copy it ran on holds the profile's keys: it goes with its openvpn. An earlier version's copy
  // goes only through a folder that root alone can change.
  const std::filesystem::path copy(ended->config);
  if (ended->config == RunningProfilePath()) {
    ::unlink(RunningProfilePath().c_str());
  } else if (copy.filename() == kRunningProfile) {
    if (auto folder = OpenRootFolder(copy.parent_path().string(), false); folder) {
      ::unlinkat(folder->get(), kRunningProfile, 0);
    }
  }
}

Result<> OvpnManager::PrepareLog() const {
  auto prepared = PrepareLogFiles(places_.log_file);
  if (!prepared) return std::unexpected(prepared.error());
  if (*prepared) {
    logger_.Warnf(
        "what stood at the name of openvpn's log %s or of a copy the rotation keeps (a link, a pipe, a "
        "second name, another user's file) was taken away, untouched",
        places_.log_file);
  }
  return {};
}

void OvpnManager::ResetLiveLocked() {
  config_.Connected = false;
  config_.Status = "disconnected";
  config_.Nwk = OvpnNetwork{};
}

void OvpnManager::ResetLiveState() {
  std::lock_guard lock(mutex_);
  ResetLiveLocked();
}

Result<> OvpnManager::Start(const std::string& profile) {
  std::lock_guard control(control_);
  return StartLocked(profile);
}

Result<> OvpnManager::StartLocked(const std::string& profile) {
  if (profile.empty()) return Fail("missing profile name");
  const std::string name = ProfileBaseName(profile);
  if (!imExport_.Exists(name)) return Fail("target profile is not found");
  // Every way into the folder checks a profile, but a profile may have come another way (an older
  // version, the platform's restore of a configuration): openvpn acts on none that would not pass
  // now. Nothing runs on it; the status tells the switch failed, the log and the reply why.
  auto checked = ReadCheckedProfile(imExport_.Path(name));
  if (!checked) return Refuse(name, checked.error());
  // openvpn reads its configuration again on each rerun: it gets a copy of the bytes that passed
  // the check, where only root may write, never the profile folder's file that another writer may
  // have replaced since.
  const std::string folder_path = Parent(places_.management_socket);
  auto folder = OpenRootFolder(folder_path, true);
  if (!folder) return Refuse(name, folder.error());
  StopLocked();
  if (auto copied =
          internal::base::WriteFileAtomicAt(*folder, folder_path, kRunningProfile, *checked, kRunningProfileMode);
      !copied) {
    return Refuse(name, copied.error());
  }
  // The log is checked again: something may have made it anew, or changed its folder, since.
  if (auto log = PrepareLog(); !log) return Refuse(name, log.error());
  const std::uint64_t log_offset = LogSize(places_.log_file);

  auto context = task::Context::WithCancel(task::Context::Background());
  // One element per word: nothing in a profile name can add an option. --nobind comes before the
  // profile, so that it is the default of every <connection> block too: a client dials out from a
  // port of the system's choosing and never waits on a fixed one.
  std::vector<std::string> args = {"--management",
                                   places_.management_socket,
                                   "unix",
                                   "--nobind",
                                   "--config",
                                   RunningProfilePath(),
                                   "--up",
                                   UpScriptPath(),
                                   "--down",
                                   DownScriptPath(),
                                   "--writepid",
                                   places_.pid_file,
                                   "--log-append",
                                   places_.log_file,
                                   "--script-security",
                                   "2",
                                   "--up-delay",
                                   "--up-restart"};
  // An openvpn that ends by itself for good says why in its log, not on its outputs.
  auto failed = [this, log_offset](const Error& error) {
    const std::string line = LastErrorLine(places_.log_file, log_offset);
    logger_.Errorf("openvpn ended by itself (%v), its last error line: %s", error, line.empty() ? "none" : line);
  };
  auto client =
      std::make_shared<OvpnClient>(places_.rerun_pause, places_.stop_grace, std::move(failed), places_.keeper_program);
  client->Start(context, places_.openvpn_program, std::move(args));
  {
    std::lock_guard lock(mutex_);
    ctx_ = context;
    clients_[kClientName] = client;
    ++generation_;
    config_.Status = "connecting";
  }
  rotation_ = std::thread([this, context] { rotateLog(context); });
  return {};
}

Result<> OvpnManager::Refuse(const std::string& name, const Error& error) {
  StopLocked();
  {
    std::lock_guard lock(mutex_);
    config_.Status = "connect failed";
  }
  logger_.Errorf("profile %s refused, openvpn not started: %v", name, error);
  return Fail(name + ": " + error.message());
}

Result<> OvpnManager::Stop() {
  std::lock_guard control(control_);
  StopLocked();
  return {};
}

void OvpnManager::StopLocked() {
  std::shared_ptr<OvpnClient> client;
  {
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(kClientName); found != clients_.end()) {
      client = std::move(found->second);
      clients_.erase(found);
    }
  }
  if (client) {
    logger_.Info("stop vpn");
    if (!client->Stop()) {
      logger_.Errorf("openvpn did not end within %v of SIGTERM and was killed: routes it added may stay",
                     places_.stop_grace);
    }
  }
  task::ContextPtr context;
  {
    std::lock_guard lock(mutex_);
    ResetLiveLocked();
    ++generation_;
    context = std::move(ctx_);
    ctx_.reset();
  }
  ::unlink(places_.pid_file.c_str());
  // The copy holds the profile's keys: it lives no longer than its openvpn.
  ::unlink(RunningProfilePath().c_str());
  if (context) context->cancel();
  if (rotation_.joinable()) rotation_.join();
}

Result<> OvpnManager::apply(bool enable) {
  std::lock_guard control(control_);
  std::string profile;
  {
    std::lock_guard lock(mutex_);
    config_.Enable = enable;
    profile = config_.Profile;
  }
  if (enable) return StartLocked(profile);
  StopLocked();
  return {};
}

void OvpnManager::LeaveOff() {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mutex_);
    config_.Enable = false;
  }
  StopLocked();
  std::lock_guard lock(mutex_);
  config_.Status = "connect failed";
}

std::string OvpnManager::getVersion() const {
  auto limit = task::Context::WithTimeout(task::Context::Background(), places_.version_limit);
  const ProcessExit exit = RunProcess(
      {.program = places_.openvpn_program, .args = {"--version"}, .output = Output::StandardOnly, .context = limit});
  if (exit.output.empty()) {
    logger_.Info("get OpenVPN version command fail");
    return "";
  }
  const std::string first_line = exit.output.substr(0, exit.output.find('\n'));
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    const std::size_t blank = first_line.find(' ', at);
    words.push_back(first_line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  if (words.size() <= 3) {
    logger_.Info("get OpenVPN version parse fail");
    return "";
  }
  return words[1];
}

void OvpnManager::rotateLog(const task::ContextPtr& context) {
  if (auto written =
          conf::WriteFileAtomic(places_.logrotate_rule, RotationRule(places_.log_file), std::filesystem::perms(0644));
      !written) {
    logger_.Errorf("set logrotate config failed: %v", written.error());
    return;
  }
  while (true) {
    if (auto rotated = rotateLogFile(context); !rotated) {
      logger_.Errorf("rotate log file failed: %v", rotated.error());
    } else {
      logger_.Debug("rotate log file success");
    }
    if (context->wait_for(places_.rotate_period)) {
      logger_.Debug("close rotate");
      return;
    }
  }
}

Result<> OvpnManager::rotateLogFile(const task::ContextPtr& context) const {
  const ProcessExit exit = RunProcess({.program = places_.logrotate_program,
                                       .args = {places_.logrotate_rule},
                                       .output = Output::Combined,
                                       .context = context});
  if (exit.error) {
    logger_.Error("rotate log file failed: " + exit.output);
    return std::unexpected(*exit.error);
  }
  return {};
}

Result<> OvpnManager::UpdateSetting(std::string_view body) {
  const auto profile = internal::jsonpath::Get(body, "profile");
  if (profile.exists) {
    const std::string name = ProfileBaseName(profile.str());
    if (!imExport_.Exists(name)) return Fail("target profile is not found");
    std::lock_guard lock(mutex_);
    config_.Profile = name;
    profile_ = name;
  }
  const auto enable = internal::jsonpath::Get(body, "enable");
  if (!enable.exists) return {};
  return apply(enable.boolean());
}

Result<> OvpnManager::UpdateVoqSetting(std::string_view body) {
  const auto profile = internal::jsonpath::Get(body, "profile");
  if (profile.exists) {
    if (auto stored = imExport_.Base64Upload(kVoqProfile, profile.str(), true); !stored) return stored;
  }
  const auto enable = internal::jsonpath::Get(body, "enable");
  if (!enable.exists) return {};
  const bool flag = enable.boolean();
  {
    std::lock_guard lock(mutex_);
    config_.Profile = flag ? std::string(kVoqProfile) : profile_;
  }
  return apply(flag);
}

Result<> OvpnManager::DelClientConfig(const std::string& name) {
  const std::string base = ProfileBaseName(name);
  if (!imExport_.Exists(base)) return Fail("target profile is not found");
  const std::string path = imExport_.Path(base);
  if (::unlink(path.c_str()) != 0) return Fail(PathErrorText("remove", path, errno));
  std::lock_guard lock(mutex_);
  config_.Profile.clear();
  profile_.clear();
  return {};
}

std::string OvpnManager::GetProfile() const {
  std::lock_guard lock(mutex_);
  return config_.Profile;
}

void OvpnManager::SetProfile(const std::string& name) {
  std::lock_guard lock(mutex_);
  profile_ = name;
  config_.Profile = name;
}

bool OvpnManager::GetEnable() const {
  std::lock_guard lock(mutex_);
  return config_.Enable;
}

bool OvpnManager::GetReady() const {
  std::lock_guard lock(mutex_);
  return config_.Ready;
}

void OvpnManager::SetReady(bool ready) {
  std::lock_guard lock(mutex_);
  config_.Ready = ready;
}

OvpnConfig OvpnManager::Config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::string OvpnManager::UserProfile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

std::shared_ptr<OvpnClient> OvpnManager::client() const {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(kClientName);
  return found == clients_.end() ? nullptr : found->second;
}

}  // namespace voq::pkg::voq::openvpn
