// The handlers of the route group "/openvpn". They answer with JSON objects of their own: errors as
// 400 {"message": text}.
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/typedjson/typedjson.h"
#include "pkg/voq/openvpn/openvpn.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace web = internal::web;
using internal::gofmt::Sprintf;

void Message(web::Call& call, int status, const std::string& text) {
  call.json(status, nlohmann::json{{"message", text}});
}

// The settings a body of the profile switch may carry, each of its own type: the manager reads them
// by path and would take a text such as "yes" as false. A body that is no object (null, a list)
// carries none and is refused rather than answered as a switch.
Result<> CheckSwitchBody(std::string_view body) {
  using internal::typedjson::Kind;
  if (!internal::jsonpath::Parse(body).is_object()) return Fail("invalid input: the body is no JSON object");
  return internal::typedjson::Read(body, {{"profile", Kind::String}, {"enable", Kind::Boolean}});
}

void DataReply(web::Call& call, const OvpnConfig& config) {
  call.json_text(200, "{\"data\":" + EncodeConfig(config, false) + "}");
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

void OpenVPN::GetOvpnSetting(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (call.query("event")) return StreamSetting(call);
  Setting setting = manager_->GetSetting();
  if (setting.error) manager_->Logger().WithField("error", *setting.error).Debug("get setting error");
  DataReply(call, setting.config);
}

void OpenVPN::StreamSetting(web::Call& call) {
  const auto& logger = manager_->Logger();
  // Counted while it runs, so that EndStreams can wait for it to leave.
  struct Counted {
    OpenVPN& vpn;
    explicit Counted(OpenVPN& owner) : vpn(owner) {
      std::lock_guard lock(vpn.streams_mutex_);
      ++vpn.open_streams_;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
      std::lock_guard lock(vpn.streams_mutex_);
      --vpn.open_streams_;
      vpn.streams_left_.notify_all();
    }
  };
  std::optional<Counted> counted;
  counted.emplace(*this);
  call.set_header("Cache-Control", "no-cache");
  call.set_header("Connection", "keep-alive");
  call.set_header("X-Accel-Buffering", "no");
  // The headers go out at once, so that a client leaving before the first event is noticed.
  std::optional<std::string> write_error;
  if (!call.begin_stream(200, "text/event-stream")) write_error = "write failed: the client went away";
  // The stream ends when its client leaves, and when the service stops.
  const auto context = internal::task::Context::WithCancel(call.context());
  const auto ended = streams_->on_cancel([context] { context->cancel(); });
  for (std::uint64_t pass = 1; !write_error && !context->done(); ++pass) {
    Setting setting = manager_->GetSetting();
    if (setting.error) {
      logger.WithField("error", *setting.error).Debug("get setting error");
    } else if (!call.sse_event("data", EncodeConfig(setting.config, false), std::to_string(pass))) {
      write_error = "write failed: the client went away";
      break;
    }
    if (context->wait_for(manager_->places().event_period)) break;
  }
  logger.Debug("runtime streaming handler exit");
  counted.reset();
  if (write_error) return Message(call, 400, *write_error);
  Message(call, 200, "streaming exit");
}

void OpenVPN::ImportOvpnProfile(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  const OvpnConfig config = manager_->Config();
  if (config.Enable || !config.Ready) return Message(call, 400, "please disable service before upload");
  auto form = call.multipart_form();
  const web::FormFile* file = form ? (*form)->first_file("filename") : nullptr;
  if (file == nullptr) return Message(call, 400, "invalid input");
  const std::string name = ProfileBaseName(file->filename());
  if (!name.ends_with(".ovpn") || name == kVoqProfile || !ValidProfileName(name)) {
    return Message(call, 400, "invalid input");
  }
  // The profile takes its place only once the platform has its tunnel device: a refused or failed
  // upload leaves the folder as it was.
  auto staged = manager_->imExport().StageUpload(*file, true);
  if (!staged) return Message(call, 400, staged.error().message());
  if (auto routed = updateVPNIfaceToRoute(staged->path(), true); !routed) {
    return Message(call, 400, routed.error().message());
  }
  if (auto committed = staged->Commit(); !committed) return Message(call, 400, committed.error().message());
  manager_->SetProfile(name);
  (void)SaveConfig();
  Message(call, 200, "Upload config successfully");
}

void OpenVPN::ExportOvpnProfile(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (!manager_->GetReady()) return Message(call, 400, "please disable service before download");
  std::string file;
  std::string disposition;
  if (call.query("name") == "sample") {
    const std::tm now = LocalNow();
    file = kSampleProfile;
    disposition = Sprintf("attachment; filename=sample-%d-%02d-%02d-%02d-%02d.ovpn", now.tm_year + 1900, now.tm_mon + 1,
                          now.tm_mday, now.tm_hour, now.tm_min);
  } else {
    file = manager_->GetProfile();
    disposition = Sprintf("attachment; filename=%s", file);
  }
  bool started = false;
  const auto start = [&] {
    started = true;
    call.set_header("Content-Disposition", disposition);
    return call.begin_stream(200, "multipart/form-data");
  };
  auto downloaded = manager_->imExport().HttpDownload(file, [&](std::string_view data) -> Result<> {
    if (!started && !start()) return Fail("write failed: the client went away");
    if (!call.write_chunk(data)) return Fail("write failed: the client went away");
    return {};
  });
  if (!downloaded && !started) return Message(call, 400, downloaded.error().message());
  if (!started) start();  // an empty profile
}

void OpenVPN::DelOvpnProfile(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  const OvpnConfig config = manager_->Config();
  if (config.Enable || !config.Ready) return Message(call, 400, "please disable service before delete");
  if (auto routed = updateVPNIfaceToRoute(manager_->imExport().Path(config.Profile), false); !routed) {
    manager_->Logger().Warnf("delete vpn interface failed: %s", routed.error().message());
  }
  if (auto deleted = manager_->DelClientConfig(config.Profile); !deleted) {
    return Message(call, 400, deleted.error().message());
  }
  (void)SaveConfig();
  Message(call, 201, "Delete config successfully");
}

void OpenVPN::UpdateOvpnStatus(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (auto updated = manager_->UpdateStatusEvent(call.request().body); !updated) {
    return Message(call, 400, updated.error().message());
  }
  call.status_only(200);
  try {
    tasks_.spawn([this] {
      try {
        if (life_->wait_for(manager_->places().status_save_delay)) return;
        (void)manager_->GetSetting();
        (void)SaveConfig();
      } catch (const std::exception& error) {
        manager_->Logger().Errorf("save after status report failed: %s", error.what());
      }
    });
  } catch (const std::exception& error) {
    manager_->Logger().Errorf("save after status report failed: %s", error.what());
  }
}

void OpenVPN::ExportOvpnLog(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (manager_->GetProfile().empty()) return Message(call, 400, "invalid operation");
  const std::tm now = LocalNow();
  const std::string name = Sprintf("OpenVPN-Log-%d-%02d-%02dT%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1,
                                   now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
  call.set_header("Content-Disposition", "attachment; filename=" + name + ".zip");
  if (!call.begin_stream(200, "application/zip")) return;
  (void)manager_->PackLogFile(
      call.context(), [&call](std::string_view data) { return call.write_chunk(data); }, name);
}

void OpenVPN::GetVoqOvpn(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  Setting setting = manager_->GetSetting();
  if (setting.error) return Message(call, 400, setting.error->message());
  call.json_text(200, EncodeConfig(setting.config, false));
}

void OpenVPN::PatchVoqOvpn(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (manager_->GetReady()) return Message(call, 400, "invalid input");
  if (auto checked = CheckSwitchBody(call.request().body); !checked) {
    return Message(call, 400, checked.error().message());
  }
  if (auto updated = manager_->UpdateVoqSetting(call.request().body); !updated) {
    return Message(call, 400, updated.error().message());
  }
  Setting setting = manager_->GetSetting();
  if (setting.error) return Message(call, 400, setting.error->message());
  (void)SaveConfig();
  DataReply(call, setting.config);
}

void OpenVPN::PatchOvpnSetting(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  if (auto checked = CheckSwitchBody(call.request().body); !checked) {
    return Message(call, 400, checked.error().message());
  }
  if (auto updated = manager_->UpdateSetting(call.request().body); !updated) {
    return Message(call, 400, updated.error().message());
  }
  Setting setting = manager_->GetSetting();
  if (setting.error) return Message(call, 400, setting.error->message());
  (void)SaveConfig();
  call.json_text(200, EncodeConfig(setting.config, false));
}

void OpenVPN::UploadVOQProfile(web::Call& call) {
  if (!manager_) return Message(call, 400, kNoInstance);
  const std::string header = call.header("filename");
  const std::string name = ProfileBaseName(header);
  if (!header.ends_with(".ovpn") || !ValidProfileName(name)) return Message(call, 400, "filename is required");
  const bool overwrite = call.query("override") == "true";
  if (auto uploaded = manager_->imExport().Base64Upload(name, call.request().body, overwrite); !uploaded) {
    return Message(call, 400, uploaded.error().message());
  }
  Message(call, 201, "Upload config successfully");
}

}  // namespace voq::pkg::voq::openvpn
