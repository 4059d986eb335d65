#pragma once
// A zip archive written front to back onto a stream, so a download can start before the last entry
// is read: every entry is deflated as it is written and its checksum and sizes follow its data in a
// data descriptor; the central directory comes at the end. Archives are limited to 65535 entries
// and 4 GiB, which log downloads never reach.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace voq::pkg::voq::openvpn {

class ZipWriter {
 public:
  // Receives the archive's bytes; false when the destination failed, which ends the archive.
  using Sink = std::function<bool(std::string_view data)>;

  // Bytes are handed to the sink in pieces of up to `buffer_size` (and on Flush).
  explicit ZipWriter(Sink sink, std::size_t buffer_size = 4096);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry being written, if any, and starts a deflated one.
  [[nodiscard]] Result<> Create(std::string_view name, std::time_t modified, mode_t mode);
  [[nodiscard]] Result<> Write(std::string_view data);
  // Hands the buffered bytes to the sink.
  [[nodiscard]] Result<> Flush();
  // Ends the last entry, writes the central directory and flushes. Later calls do nothing.
  [[nodiscard]] Result<> Close();

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    std::uint32_t external_attributes = 0;
  };
  struct Deflater;

  [[nodiscard]] Result<> FinishEntry();
  [[nodiscard]] Result<> Emit(std::string_view bytes);
  [[nodiscard]] Result<> Deflate(std::string_view data, bool finish);
  [[nodiscard]] Result<> Failed() const;

  Sink sink_;
  std::size_t buffer_size_;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<Deflater> deflater_;  // set while an entry is open
  std::string error_;
  bool closed_ = false;
};

}  // namespace voq::pkg::voq::openvpn
