/*
 * Moves a device's configuration out to addresses given by the cloud and back in, as two PUT
 * handlers that work through files in a private folder. An export fetches a JSON document and
 * sends it on, then downloads the platform's archive and uploads it. An import downloads an
 * archive and passes it to the same platform endpoint. Both run under a scope built from the
 * request and the object's lifetime context, so stop() reaches their transfers. Exports may
 * overlap and share a locked register of running folders, while an atomic flag admits one import
 * at a time.
 */
#include "pkg/voq/system/configuration_transfer.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <utility>
#include <vector>

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/private_folder.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"
#include "internal/orvanta/requests.h"
#include "internal/server/server.h"
#include "internal/util/redact.h"
#include "internal/util/settings.h"
#include "pkg/voq/system/request_scope.h"
#include "pkg/voq/system/update_relay.h"

namespace voq::pkg::voq::system {
namespace {

namespace share = corvane::pkg::share::utils;
using internal::gofmt::Sprintf;
using internal::server::HTTPErrorBadRequest;
using internal::task::Context;
using internal::task::ContextPtr;
using internal::web::Call;

// Member names match in any letter case, as the payloads have always been read.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Reads the text members of a payload record into the targets.
Result<> DecodeTexts(std::string_view text, std::string_view record,
                     std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Blank input fails as "EOF", while a JSON null succeeds and leaves the targets as they were.
  // Missing members are no error either, so a caller can get empty strings back. Targets may
  // already be partly filled when a later member fails, so the result is only usable on success.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  auto decoded = share::DecodeJSON(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->is_null()) return {};
  if (!decoded->is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type voq.%s", share::KindName(*decoded), record));
  }
  for (const auto& [key, value] : decoded->items()) {
    // Members that match no field are skipped. If two spellings of one name occur, such as
    // "tarUrl" and "TARURL", both write the same target and the one visited last wins.
    for (const auto& [name, target] : fields) {
      if (!SameName(key, name)) continue;
      // A null member keeps the target's current value instead of failing the type check below.
      if (value.is_null()) break;
      if (!value.is_string()) {
        return Fail(Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type string",
                            share::KindName(value), record, name));
      }
      *target = value.get<std::string>();
      break;
    }
  }
  return {};
}

// The agent's plain JSON request to an address of the cloud's (no keep-alive, no time limit but
// the context's): the status and body; for a status outside 200 to 299 the error
// "code:%d, msg:%s", and 400 with the transport's error when no answer arrived.
internal::httpclient::Reply PutJSON(const ContextPtr& ctx, const std::string& url, const std::string& body,
                                    const std::string& ca_file) {
  internal::httpclient::Request request{.method = "PUT",
                                        .url = url,
                                        .headers = {{"Content-Type", "application/json"}},
                                        .keep_alive = false,
                                        .tls = {.ca_file = ca_file},
                                        .context = ctx};
  if (!body.empty()) request.body = body;
  auto answer = internal::httpclient::Do(request);
  if (!answer) return {400, "", answer.error()};
  const int status = answer->status;
  // The status alone decides success here: 204 returns without an error, while 302 falls through
  // to the error texts below.
  if (status >= 200 && status <= 299) return {status, std::move(answer->body), std::nullopt};
  if (answer->body_error) return {status, "", internal::gofmt::Errorf("code: %d", status)};
  // The error text has to be built before the body is moved into the reply, as it quotes that
  // body.
  Error error = internal::gofmt::Errorf("code:%d, msg:%s", status, answer->body);
  return {status, std::move(answer->body), std::move(error)};
}

// The platform's configuration endpoint and the header that it needs.
std::string ConfigurationURL() {
  return "http://" + internal::util::GetCloudSetting().AppmanIP + "/api/v1/system/configuration";
}
share::HeaderMap Bearer() {
  return {{"Authorization", "Bearer " + internal::util::GetCloudSetting().APIToken}};
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Export folders share their root with the "voq-import." folders. The sweep in ended() goes by
// this prefix, so it passes over the folder of a running import.
constexpr const char* kExportPrefix = "voq-export.";

// Removes a request's folder with whatever it holds when the handler ends, however it ends.
class FolderRemoval {
 public:
  explicit FolderRemoval(std::string folder) : folder_(std::move(folder)) {}
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;
  ~FolderRemoval() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

}  // namespace

Result<std::string> ConfigurationTransfer::ExportFolders::make(const std::string& root) {
  // Under the lock: a folder made but not yet counted as running could be swept as a stale one.
  std::lock_guard guard(lock_);
  root_ = root;
  auto folder = share::MakePrivateSubfolder(root_, kExportPrefix);
  // The register holds bare folder names, which is what the sweep compares. A failed creation
  // registers nothing, so ended() is owed only for a folder that was returned.
  if (folder) running_.insert(std::filesystem::path(*folder).filename().string());
  return folder;
}

// Closes what make() opened. Without an archive only this folder goes, and older archives stay.
// With one, this folder stays and the other export folders that are not running are removed. For
// example, with A running, B just archived and C left from before, only C is removed; B goes when
// A ends with its own archive.
void ConfigurationTransfer::ExportFolders::ended(const std::string& folder, bool archived) {
  std::lock_guard guard(lock_);
  const std::string name = std::filesystem::path(folder).filename().string();
  running_.erase(name);
  std::error_code ignored;
  if (!archived) {
    std::filesystem::remove_all(folder, ignored);
    return;
  }
  // Paths are collected first and removed afterwards, so the directory does not change under its
  // iterator. An unreadable root just ends the loop.
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(root_, ignored), end; !ignored && it != end; it.increment(ignored)) {
    const std::string other = it->path().filename().string();
    if (other.starts_with(kExportPrefix) && other != name && !running_.contains(other)) stale.push_back(it->path());
  }
  for (const auto& path : stale) std::filesystem::remove_all(path, ignored);
}

Result<exportBody> DecodeExportBody(std::string_view text) {
  exportBody body;
  auto decoded = DecodeTexts(text, "exportBody",
                             {{"tarUrl", &body.TarURL}, {"jsonUrl", &body.JSONURL}, {"password", &body.Password}});
  if (!decoded) return std::unexpected(decoded.error());
  return body;
}

Result<importBody> DecodeImportBody(std::string_view text) {
  importBody body;
  auto decoded = DecodeTexts(text, "importBody", {{"downloadUrl", &body.DownloadURL}, {"password", &body.Password}});
  if (!decoded) return std::unexpected(decoded.error());
  return body;
}

ConfigurationTransfer::ConfigurationTransfer(internal::util::Entry log, ConfigurationTransferOptions options)
    : log_(std::move(log)), options_(std::move(options)), life_(Context::WithCancel(Context::Background())) {}

// Cancels the lifetime context before removing the root folder, which takes the last kept export
// archive with it.
ConfigurationTransfer::~ConfigurationTransfer() {
  stop();
  std::lock_guard guard(folder_lock_);
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// Creates the root on first use and returns the same path from then on. The lock keeps two first
// requests from each making one. A failure is not remembered, so the next request tries again.
Result<std::string> ConfigurationTransfer::folder() {
  std::lock_guard guard(folder_lock_);
  if (folder_.empty()) {
    auto made = share::MakeFreshPrivateFolder(options_.folder);
    if (!made) return made;
    folder_ = std::move(*made);
  }
  return folder_;
}

// This is final for the object: life_ is created only in the constructor, and both handlers build
// their scope from it.
void ConfigurationTransfer::stop() {
  life_->cancel();
}

void ConfigurationTransfer::exportHandler(Call& call) {
  const auto body = DecodeExportBody(call.request().body);
  // The handlers count on HTTPErrorBadRequest not returning, since the next steps use the checked
  // value without another test.
  if (!body) HTTPErrorBadRequest("invalid request body, err:%s", body.error());
  const RequestScope scope(call, life_);

  const auto document = internal::orvanta::PluginReq(scope.ctx(), options_.connectionID, "PUT", "/devicedb/test", "");
  if (document.error) HTTPErrorBadRequest("generate json conf failed, err:%s", *document.error);
  log_.Info("export: json conf generate success" + internal::util::RedactJSON(document.body));

  // The JSON document is delivered before the archive is even requested, so a failure further down
  // leaves the receiver with the JSON part alone.
  const auto sent = PutJSON(scope.ctx(), body->JSONURL, document.body, options_.caFile);
  if (sent.error)
    HTTPErrorBadRequest("export json file to server failed, path: %s, err:%v", body->JSONURL, *sent.error);
  log_.Info("export: json conf upload success");

  // The archive stays in its folder after the export, until the next export's archive arrives.
  auto root = this->folder();
  if (!root) HTTPErrorBadRequest("get system conf failed, err:%v", root.error());
  auto folder = exports_.make(*root);
  if (!folder) HTTPErrorBadRequest("get system conf failed, err:%v", folder.error());
  // Reports the folder's end on every way out of the handler. The flag starts as false, so leaving
  // before the download has finished discards the folder.
  class Ending {
   public:
    Ending(ExportFolders& folders, std::string path) : folders_(folders), path_(std::move(path)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() { folders_.ended(path_, archived); }
    bool archived = false;

   private:
    ExportFolders& folders_;
    const std::string path_;
  } ending(exports_, *folder);
  const std::string file = *folder + "/" + Sprintf("voq.export.%d", UnixSeconds());
  if (auto fetched = share::DownloadFile(file, ConfigurationURL(), Bearer(),
                                         {.context = scope.ctx(), .watchdog_period = options_.downloadStall});
      !fetched) {
    HTTPErrorBadRequest("get system conf failed, err:%v", fetched.error());
  }
  // Set after the download and before the upload: a failed upload still keeps this archive and
  // sweeps the older ones, while a failed download leaves the older ones in place.
  ending.archived = true;
  log_.Info("export: system conf generate success");

  if (auto uploaded =
          share::TarFileUploadRequest(body->TarURL, file, {.context = scope.ctx(), .ca_file = options_.caFile});
      !uploaded) {
    HTTPErrorBadRequest("upload system conf failed, err:%v", uploaded.error());
  }
  log_.Info("export: system conf upload success");
  internal::server::ReplyData(call, 200, "upload configuration success");
}

void ConfigurationTransfer::importHandler(Call& call) {
  const auto body = DecodeImportBody(call.request().body);
  if (!body) HTTPErrorBadRequest("invalid request body, err:%s", body.error());
  // One at a time: each holds up to an archive's bound of memory in the private folder.
  if (importing_.exchange(true)) HTTPErrorBadRequest(kBusyText);
  // Built only after exchange() returned false. A refused second import therefore never owns this
  // guard and cannot clear the flag of the one still running.
  class Done {
   public:
    explicit Done(std::atomic<bool>& flag) : flag_(flag) {}
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done() { flag_ = false; }

   private:
    std::atomic<bool>& flag_;
  } done(importing_);
  const RequestScope scope(call, life_);

  auto root = this->folder();
  if (!root) HTTPErrorBadRequest("import file download failed, path: %s, err:%v", body->DownloadURL, root.error());
  auto folder = share::MakePrivateSubfolder(*root, "voq-import.");
  if (!folder) HTTPErrorBadRequest("import file download failed, path: %s, err:%v", body->DownloadURL, folder.error());
  // Whatever arrived goes with the folder, however the handler ends.
  const FolderRemoval removal(*folder);
  const std::string file = *folder + "/" + Sprintf("voq.import.%d.tar.gz", UnixSeconds());

  // The header map is empty because this address comes from the request; the platform's bearer
  // token goes only to ConfigurationURL(). Unlike the export's download, this one also has an
  // overall deadline and a size limit besides the stall watchdog.
  if (auto fetched = share::DownloadFile(file, body->DownloadURL, {},
                                         {.context = Context::WithTimeout(scope.ctx(), options_.importDeadline),
                                          .watchdog_period = options_.downloadStall,
                                          .ca_file = options_.caFile,
                                          .max_bytes = options_.importLimit});
      !fetched) {
    HTTPErrorBadRequest("import file download failed, path: %s, err:%v", body->DownloadURL, fetched.error());
  }
  log_.Info("import: system conf download success");

  // Applying runs under the scope's context rather than the download's deadline, so time spent
  // downloading does not shorten it.
  if (auto applied =
          share::NewfileUploadRequest(ConfigurationURL(), "PUT", file, Bearer(), {}, {.context = scope.ctx()});
      !applied) {
    HTTPErrorBadRequest("upload conf to system failed, err: %s", applied.error());
  }
  log_.Info("import: system conf apply success");
  internal::server::ReplyData(call, 200, "import configuration success");
}

// The routes keep a reference to the transfer, so it must outlive the router's use of them. The
// path prefix is read once, at registration.
void InitCommandAPIs(internal::web::Router& router, ConfigurationTransfer& transfer) {
  auto group = router.group(internal::util::GetCloudSetting().RemoteAPIPrefix + "/commands");
  // Both take a small JSON request; an import downloads its archive itself.
  group.set_body_limit(internal::web::kSmallBody);
  group.PUT("/voq-export", [&transfer](Call& call) { transfer.exportHandler(call); });
  group.PUT("/voq-import", [&transfer](Call& call) { transfer.importHandler(call); });
}

}  // namespace voq::pkg::voq::system
