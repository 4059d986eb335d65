#pragma once
// Whole-file transfers over HTTP and the comparison of JSON texts by value: small helpers of the
// platform client library that the twin plugin and the device-management service share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::corvane::pkg::share::utils {

// Counts the bytes that pass through it. The copying task adds, the download watchdog reads.
struct writeCounter {
  std::atomic<std::uint64_t> Total{0};

  // Reports every byte written, with no error.
  std::size_t Write(std::string_view bytes) {
    Total.fetch_add(bytes.size());
    return bytes.size();
  }
};

using HeaderMap = std::map<std::string, std::string>;

struct DownloadOptions {
  // Ends the transfer when it ends (closing the owner stops a download); null: none.
  voq::internal::task::ContextPtr context{};
  // A period of the stall watchdog: a period without one new byte ends the download.
  std::chrono::milliseconds watchdog_period = std::chrono::seconds(60);
  // CA certificates (PEM file) trusted besides the system pool; empty: the system pool alone.
  std::string ca_file{};
  // The most bytes the file may take; 0: no bound. A larger declared length is refused before a
  // byte is written, and a body that runs past the bound (no length declared, or a false one) is cut
  // off there; either way the file is removed.
  std::uint64_t max_bytes = 0;
};

// What an upload may be given besides its URL and file.
struct UploadOptions {
  // Ends the transfer when it ends; null: none (an upload has no time limit of its own).
  voq::internal::task::ContextPtr context{};
  // CA certificates (PEM file) trusted besides the system pool; empty: the system pool alone.
  std::string ca_file{};
};

// Fetches the URL into a new file at the path (mode 0600; a file or link already there is removed
// first, never followed), sending each header of the map (replacing, by canonical name). A status
// outside 200-299 gives "code:%d" and leaves an empty file. A transfer that stalls for a whole
// watchdog period is cut off ("download stopped" on the plain log) and the file keeps what arrived;
// one that keeps moving has no time limit and logs its progress once per period. A download past
// its bound fails with "download too large: ..." and leaves no file.
[[nodiscard]] Result<> DownloadFile(const std::string& path, const std::string& url, const HeaderMap& headers = {},
                                    const DownloadOptions& options = {});

// PUTs the file as "application/x-compressed-tar"; any status but 200 is "bad status: <code text>".
[[nodiscard]] Result<> TarFileUploadRequest(const std::string& url, const std::string& path,
                                            const UploadOptions& options = {});

// Sends the file as the multipart form part "file" (named by the file's base name), read from the
// file as the request goes out, followed by one text part per field; any status but 200 is an error
// that carries the answer.
[[nodiscard]] Result<> NewfileUploadRequest(const std::string& url, const std::string& method, const std::string& path,
                                            const HeaderMap& headers = {}, const HeaderMap& fields = {},
                                            const UploadOptions& options = {});

// Whether two JSON texts hold equal values: members in any order, numbers compared as doubles.
[[nodiscard]] Result<bool> AreEqualJSON(std::string_view first, std::string_view second);

}  // namespace voq::corvane::pkg::share::utils
