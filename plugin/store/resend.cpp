#include "plugin/store/resend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/file_descriptor.h"

namespace voq::plugin::store {
namespace {

// Numbers the marks of the whole process: an answer left over from an earlier engine never settles
// a page of a later one.
std::atomic<std::int64_t> marks{0};

// Replaces path with text through a fresh file of our own (never one that is there already: a
// link or a pipe put in its place is removed, not followed). Only a count in the log hangs on it:
// one rename, no sync.
bool WriteRegularFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  internal::base::FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ok = false;
    } else {
      done += static_cast<std::size_t>(wrote);
    }
  }
  if (fd.close() != 0) ok = false;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

void Resend::Reset(internal::util::Entry log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
  markPath_.clear();
  pages_.clear();
  undeleted_.clear();
  undeletedGeneration_ = 0;
  ++progress_;
  changed_.notify_all();
}

void Resend::SetMarkFile(std::string path) {
  std::lock_guard lock(mutex_);
  markPath_ = std::move(path);
}

void Resend::CountLastRun(database::StoreDB& db) {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    path = markPath_;
  }
  if (path.empty()) return;
  // The mark's file is the store's own, beside its database, in a folder that other programs may
  // write: only a regular file is ever read there, and nothing ever waits on it.
  const auto text = internal::base::ReadRegularFile(path);
  if (!text && text.error().code() != ENOENT) log_.Warnf("the sending mark cannot be read (%v): removed", text.error());
  if (text) {
    std::vector<std::int64_t> ids;
    std::int64_t id = 0;
    bool digits = false;
    for (const char c : *text) {
      if (c >= '0' && c <= '9') {
        id = id * 10 + (c - '0');
        digits = true;
      } else {
        if (digits) ids.push_back(id);
        id = 0;
        digits = false;
      }
      if (id > (std::int64_t{1} << 60)) id = 0;  // no row id is that large: a damaged mark
    }
    if (digits) ids.push_back(id);
    if (const auto count = db.CountIDs(ids); count && *count > 0) {
      log_.Warnf(
          "msg re-sent before the last stop and still in the store go again, the cloud may receive them "
          "twice, count:%d",
          *count);
    }
  }
  ::unlink(path.c_str());
}

std::int64_t Resend::OpenPage(std::uint64_t registration, std::uint64_t generation,
                              std::span<const database::Message> rows) {
  const std::int64_t mark = ++marks;
  std::lock_guard lock(mutex_);
  Page page{.mark = mark, .registration = registration, .generation = generation, .named = {}, .rows = {},
            .buffered = {}};
  for (const auto& row : rows) page.named.push_back(Row{row.ID, row.Mid, false});
  pages_.push_back(std::move(page));
  // Named before they go: a crash from here on leaves the mark, and the next start counts them.
  writeMarkLocked();
  return mark;
}

std::int64_t Resend::OpenBatch(std::uint64_t registration, std::vector<std::uint64_t> buffered) {
  const std::int64_t mark = ++marks;
  std::lock_guard lock(mutex_);
  pages_.push_back(Page{.mark = mark, .registration = registration, .generation = 0, .named = {}, .rows = {},
                        .buffered = std::move(buffered)});
  return mark;
}

Resend::Page* Resend::find(std::int64_t mark) {
  for (auto& page : pages_) {
    if (page.mark == mark) return &page;
  }
  return nullptr;
}

void Resend::OnItsWay(std::int64_t mark, std::int64_t row_id, std::int64_t mid) {
  std::lock_guard lock(mutex_);
  if (auto* page = find(mark)) page->rows.push_back(Row{row_id, mid, false});
}

void Resend::NotSent(std::int64_t mark, std::int64_t row_id) {
  std::lock_guard lock(mutex_);
  if (auto* page = find(mark)) {
    std::erase_if(page->rows, [row_id](const Row& row) { return row.id == row_id; });
  }
}

bool Resend::Close(std::int64_t mark) {
  std::lock_guard lock(mutex_);
  auto* page = find(mark);
  if (page == nullptr) return false;
  // From here on only the rows that went are named.
  page->named.clear();
  if (!page->rows.empty() || !page->buffered.empty()) {
    writeMarkLocked();
    return true;
  }
  std::erase_if(pages_, [mark](const Page& p) { return p.mark == mark; });
  writeMarkLocked();
  changed_.notify_all();
  return false;
}

void Resend::Drop(std::int64_t mark) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [mark](const Page& p) { return p.mark == mark; });
  writeMarkLocked();
  ++progress_;
  changed_.notify_all();
}

bool Resend::TakeBack(std::int64_t row_id) {
  if (row_id <= 0) return false;
  std::lock_guard lock(mutex_);
  for (auto& page : pages_) {
    for (auto& row : page.rows) {
      if (row.id == row_id && !row.returned) {
        row.returned = true;
        // No longer named: it stays in the file and goes again as any stored row.
        writeMarkLocked();
        return true;
      }
    }
  }
  return false;
}

Resend::Answered Resend::Collect(std::int64_t mark, std::uint64_t generation) const {
  Answered answered;
  std::lock_guard lock(mutex_);
  for (const auto& page : pages_) {
    if (page.mark > mark) break;
    answered.buffered.insert(answered.buffered.end(), page.buffered.begin(), page.buffered.end());
    // Rows of a file replaced since they went: their ids may name other messages now.
    if (page.generation != generation) continue;
    for (const auto& row : page.rows) {
      if (!row.returned) answered.rows.push_back(database::Message{.ID = row.id, .MsgData = {}, .Mid = row.mid, .Created = 0});
    }
  }
  return answered;
}

void Resend::Settle(std::int64_t mark, std::span<const database::Message> undeleted, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!undeleted.empty()) {
    if (undeleted_.empty()) undeletedGeneration_ = generation;
    undeleted_.insert(undeleted_.end(), undeleted.begin(), undeleted.end());
  }
  while (!pages_.empty() && pages_.front().mark <= mark) pages_.pop_front();
  writeMarkLocked();
  ++progress_;
  changed_.notify_all();
}

void Resend::Abandon(std::uint64_t registration) {
  std::lock_guard lock(mutex_);
  std::size_t rows = 0;
  std::size_t pages = 0;
  for (const auto& page : pages_) {
    if (page.registration != registration) continue;
    ++pages;
    for (const auto& row : page.rows) rows += row.returned ? 0 : 1;
  }
  if (pages == 0) return;
  std::erase_if(pages_, [registration](const Page& page) { return page.registration == registration; });
  log_.Warnf("re-send: the connection's stream ended before it answered for %d page(s), msg stay in the store and "
             "go again, count:%d",
             pages, rows);
  writeMarkLocked();
  ++progress_;
  ++abandoned_;
  changed_.notify_all();
}

bool Resend::Wait(std::size_t pages, std::uint64_t registration, const internal::task::ContextPtr& context,
                  std::chrono::milliseconds patience) {
  // Made before the lock: on a context that has already ended the wake runs at once, and takes it.
  const auto wake = context->wake_on_cancel(mutex_, changed_);
  std::unique_lock lock(mutex_);
  const std::uint64_t abandoned = abandoned_;
  const auto mine = [&] {
    return std::count_if(pages_.begin(), pages_.end(),
                         [&](const Page& page) { return page.registration == registration; });
  };
  std::uint64_t seen = progress_;
  auto since = std::chrono::steady_clock::now();
  while (static_cast<std::size_t>(mine()) > pages) {
    if (context->done()) return false;
    if (abandoned_ != abandoned) return false;
    if (progress_ != seen) {
      seen = progress_;
      since = std::chrono::steady_clock::now();
    } else if (patience.count() > 0 && std::chrono::steady_clock::now() - since >= patience) {
      // A slow link is no reason to send anything again: the pages stay on their way.
      log_.Warnf("re-send: no answer from the connection for %v, %d page(s) still on their way", patience,
                 pages_.size());
      since = std::chrono::steady_clock::now();
    }
    if (patience.count() > 0) {
      changed_.wait_for(lock, patience);
    } else {
      changed_.wait(lock);
    }
  }
  return !context->done();
}

std::vector<std::int64_t> Resend::OnTheirWay() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  for (const auto& page : pages_) {
    for (const auto& row : page.named) ids.push_back(row.id);
    for (const auto& row : page.rows) ids.push_back(row.id);
  }
  return ids;
}

std::size_t Resend::Pages() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

std::vector<database::Message> Resend::Undeleted(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (!undeleted_.empty() && undeletedGeneration_ != generation) {
    // The file was replaced since: its ids may name other messages now. The rows go again instead.
    log_.Warnf("re-sent msg not deleted before the store's file was replaced go again, count:%d", undeleted_.size());
    undeleted_.clear();
    writeMarkLocked();
  }
  return undeleted_;
}

void Resend::DeletedAtLast() {
  std::lock_guard lock(mutex_);
  undeleted_.clear();
  writeMarkLocked();
}

void Resend::writeMarkLocked() {
  if (markPath_.empty()) return;
  std::string text;
  for (const auto& page : pages_) {
    for (const auto& row : page.named) text += std::to_string(row.id) + "\n";
    for (const auto& row : page.rows) {
      if (!row.returned) text += std::to_string(row.id) + "\n";
    }
  }
  for (const auto& row : undeleted_) text += std::to_string(row.ID) + "\n";
  if (text.empty()) {
    ::unlink(markPath_.c_str());
    return;
  }
  (void)WriteRegularFile(markPath_, text);
}

}  // namespace voq::plugin::store
