#pragma once
// Configuration export and import, the cloud's commands "voq-export" and "voq-import". Both names
// stand in the settings' command list, so the worker relays each as PUT
// /api/v1/remotectl/commands/<name> on its own socket, with the command's payload as the body, to
// these handlers:
//
// - export sends the twin's complete reported document (JSON) to the payload's "jsonUrl" and the
//   platform's system configuration archive to its "tarUrl";
// - import fetches an archive from the payload's "downloadUrl" and hands it to the platform, which
//   applies it as its system configuration.
//
// The archives pass through files in a folder of the daemon's own, made fresh beside the name of
// the private download folder ("/tmp/.cloud.XXXXXX") at the first transfer and removed with the
// service: any local user may make "/tmp/.cloud" itself first. Each request has a folder of its own
// in it, so that two commands never share a file. It lives in memory: an import's folder goes when
// its request ends, and of the exports' archives only the last one that arrived stays, each
// replacing the one before.
// The cloud's addresses may be http or https only. Every transfer ends when its request ends or
// when the service stops (stop()), and a download that receives nothing for a while is cut off. An
// import runs alone (another is refused as busy while it runs), and its download stops at the archive
// bound and at a deadline, so that a server that drips its bytes cannot hold memory for long.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "corvane/pkg/share/utils/private_folder.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "internal/web/web.h"

namespace voq::pkg::voq::system {

// The payload of "voq-export".
struct exportBody {
  std::string TarURL;    // "tarUrl": where the archive goes
  std::string JSONURL;   // "jsonUrl": where the JSON document goes
  std::string Password;  // "password": accepted, data for the platform's side; not used
};

// The payload of "voq-import".
struct importBody {
  std::string DownloadURL;  // "downloadUrl": where the archive comes from
  std::string Password;     // "password": accepted; not used
};

// The payloads as the command routes read them: members in any letter case, unknown members
// skipped, null leaves a member empty; an empty body, a text that is not JSON or a member that is
// not a text is an error.
[[nodiscard]] Result<exportBody> DecodeExportBody(std::string_view text);
[[nodiscard]] Result<importBody> DecodeImportBody(std::string_view text);

// The largest archive an import takes. The platform's configuration archive is compressed settings
// text: kilobytes, at most a few MiB with certificates and profiles in it. The download lands in
// /tmp, which is memory on a device (256 MiB on the small ones) shared with everything else, so the
// bound leaves ample room above any real archive and keeps a bad or hostile address from filling it.
inline constexpr std::uint64_t kImportArchiveLimit = 16 * 1024 * 1024;

// The longest an import's download may take. A real archive (a few MiB at most) arrives in seconds;
// the bound lets one of the largest size through a link of some 60 KB/s, and ends a server that keeps
// the download alive one byte at a time, which the stall watchdog alone would let run for ever.
inline constexpr std::chrono::milliseconds kImportDeadline = std::chrono::minutes(5);

struct ConfigurationTransferOptions {
  // The connection whose twin document is exported.
  std::string connectionID = "voq-1";
  // The name beside which the folder of the transfer files is made (with "." and six random
  // characters added).
  std::string folder = corvane::pkg::share::utils::kDownloadFolder;
  // CA certificates (PEM file) trusted for the cloud's https addresses besides the system pool;
  // empty: the system pool alone.
  std::string caFile{};
  // A download that receives nothing for this long is cut off.
  std::chrono::milliseconds downloadStall = std::chrono::seconds(60);
  // An import archive larger than this is refused, before or while it arrives.
  std::uint64_t importLimit = kImportArchiveLimit;
  // An import's whole download, however it moves.
  std::chrono::milliseconds importDeadline = kImportDeadline;
};

class ConfigurationTransfer {
 public:
  // log: the service's logger.
  explicit ConfigurationTransfer(internal::util::Entry log, ConfigurationTransferOptions options = {});
  ~ConfigurationTransfer();
  ConfigurationTransfer(const ConfigurationTransfer&) = delete;
  ConfigurationTransfer& operator=(const ConfigurationTransfer&) = delete;

  // Ends every transfer in progress and every later one at once; their handlers answer the
  // failure. The handlers run in the router's request tasks, so the owner keeps this object until
  // the router no longer serves.
  void stop();

  // The folder of the transfer files, made at the first call; removed with this object.
  [[nodiscard]] Result<std::string> folder();

  // PUT /api/v1/remotectl/commands/voq-export: 200 "upload configuration success".
  void exportHandler(internal::web::Call& call);
  // PUT /api/v1/remotectl/commands/voq-import: 200 "import configuration success".
  void importHandler(internal::web::Call& call);

 private:
  // The exports' folders in the private folder: one per export while it runs, and afterwards the
  // last whose archive arrived. Folders of exports that still run are never touched.
  class ExportFolders {
   public:
    // A new folder for an export that starts now, in the transfer files' folder `root` (always the
    // same one).
    [[nodiscard]] Result<std::string> make(const std::string& root);
    // The export of the folder has ended: with its archive the folder is the one that stays, and
    // every other that no export uses goes (also those of earlier runs of the daemon); without,
    // the folder goes and the last archive stays.
    void ended(const std::string& folder, bool archived);

   private:
    std::mutex lock_;
    std::string root_;
    std::set<std::string> running_;  // folder names
  };

  const internal::util::Entry log_;
  const ConfigurationTransferOptions options_;
  const internal::task::ContextPtr life_;
  ExportFolders exports_;
  std::mutex folder_lock_;
  std::string folder_;  // empty until made
  // Set while an import runs.
  std::atomic<bool> importing_ = false;
};

// Registers the two command routes (under the remote prefix of the settings) on the router, bound
// to the transfer.
void InitCommandAPIs(internal::web::Router& router, ConfigurationTransfer& transfer);

}  // namespace voq::pkg::voq::system
