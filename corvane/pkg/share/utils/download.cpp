#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvane/pkg/share/utils/transfer.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/base/file_descriptor.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/util/http_request.h"

namespace voq::corvane::pkg::share::utils {
namespace {

using voq::internal::base::FileDescriptor;
using voq::internal::base::PathErrorText;

using voq::internal::gofmt::Sprintf;

// Watches one download: a period with no new byte cuts the transfer off by ending its context, any
// progress is logged.
class Watchdog {
 public:
  Watchdog(const writeCounter& counter, voq::internal::task::ContextPtr cut, std::chrono::milliseconds period)
      : counter_(counter), cut_(std::move(cut)), period_(period), thread_([this] { run(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      const std::uint64_t at_start = counter_.Total.load();
      if (wake_.wait_for(lock, period_, [this] { return ended_; })) return;
      const std::uint64_t now = counter_.Total.load();
      if (now == at_start) {
        cut_->cancel();
        voq::internal::plainlog::Print("download stopped");
        return;
      }
      voq::internal::plainlog::Print(Sprintf("Downloading... %d B complete\n", now));
    }
  }

  const writeCounter& counter_;
  const voq::internal::task::ContextPtr cut_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread thread_;  // last: starts once the members it uses exist
};

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorText("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<> DownloadFile(const std::string& path, const std::string& url, const HeaderMap& headers,
                      const DownloadOptions& options) {
  // Callers write into shared temporary folders: whatever sits at the path (a file, a planted link)
  // is removed, and the new file is made exclusively, owner-only, never through a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return Fail(PathErrorText("remove", path, errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathErrorText("open", path, errno));
  FileDescriptor file(fd);

  if (auto invalid = CheckRequest("GET", url)) {
    return Fail(Sprintf("CreateFormFile request fail. msg:%v", *invalid));
  }
  Exchange exchange{.method = "GET",
                    .url = url,
                    .context = options.context,
                    .ca_file = options.ca_file,
                    .max_body_bytes = options.max_bytes};
  for (const auto& [name, value] : headers) {
    const std::string key = voq::internal::util::CanonicalHeaderKey(name);
    std::erase_if(exchange.headers, [&key](const auto& header) { return header.first == key; });
    exchange.headers.emplace_back(key, value);
  }

  writeCounter counter;
  // The watchdog's cut ends a context of the download's own, so that the owner's end and a stall
  // stay apart.
  const auto cut = voq::internal::task::Context::WithCancel(options.context);
  exchange.context = cut;
  std::optional<Watchdog> watchdog;
  exchange.on_head = [&](int status) {
    if (status < 200 || status > 299) return false;
    watchdog.emplace(counter, cut, options.watchdog_period);
    return true;
  };
  exchange.on_data = [&](std::string_view data) -> Result<> {
    if (auto written = WriteAll(file.get(), data, path); !written) return written;
    counter.Write(data);
    return {};
  };

  auto outcome = Perform(std::move(exchange));
  watchdog.reset();
  const int close_rc = file.close();
  const int close_errno = errno;
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->too_large) {
    // What arrived of a download refused for its size is of no use to anyone, and it takes room
    // where files are kept in memory.
    ::unlink(path.c_str());
    return std::unexpected(*outcome->body_error);
  }
  if (outcome->status < 200 || outcome->status > 299) return Fail(Sprintf("code:%d", outcome->status));
  if (outcome->body_error) {
    // A Go reader whose body the watchdog closed under it says so.
    const bool stalled = cut->done() && !(options.context && options.context->done());
    return std::unexpected(stalled ? Error("http: read on closed response body") : *outcome->body_error);
  }
  if (close_rc != 0) return Fail(PathErrorText("close", path, close_errno));
  return {};
}

}  // namespace voq::corvane::pkg::share::utils
