/*
 * Writes a zip archive as a stream to a sink function, one deflated entry after another, without
 * ever seeking back. Create opens an entry, Write compresses data into it, and the next Create or
 * Close ends it. Bytes pass from zlib through Emit into a buffer that Flush hands to the sink,
 * while a running byte count supplies the offsets stored in the directory. Close must come last,
 * because it writes the central directory that readers use to find the entries. A sink failure is
 * kept and returned by later writes.
 */
#include "pkg/voq/openvpn/zip_writer.h"

#include <zlib.h>

#include <limits>

namespace voq::pkg::voq::openvpn {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint16_t kVersion20 = 20;
// The high byte 3 names Unix as the host system, so readers take the upper half of the external
// attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersion20;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint64_t kLimit32 = std::numeric_limits<std::uint32_t>::max();

// Zip numbers are little-endian, so the low byte goes first whatever the machine's own order:
// 0x04034b50 comes out as 50 4b 03 04.
void Put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void Put32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

// MS-DOS date and time in local time, as zip tools show them; the format starts in 1980.
void DosTime(std::time_t when, std::uint16_t& time, std::uint16_t& date) {
  std::tm local{};
  localtime_r(&when, &local);
  if (local.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are stored halved, so odd ones round down. 2026-01-05 10:00:00 gives time 10 << 11 =
  // 0x5000 and date (46 << 9) | (1 << 5) | 5 = 0x5c25.
  time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  date = static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

}  // namespace

struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    // Negative window bits make zlib produce raw deflate data, without the zlib header and trailer
    // that a zip entry must not contain.
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  // A copy would share zlib's internal state and release it twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

ZipWriter::ZipWriter(Sink sink, std::size_t buffer_size) : sink_(std::move(sink)), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size_);
}

// Defined here, where Deflater is a complete type. It neither ends the entry nor flushes, so
// without Close the archive lacks its directory.
ZipWriter::~ZipWriter() = default;

Result<> ZipWriter::Failed() const {
  if (error_.empty()) return {};
  return Fail(error_);
}

Result<> ZipWriter::Emit(std::string_view bytes) {
  if (auto failed = Failed(); !failed) return failed;
  // Counts bytes on acceptance, not when they reach the sink, so offsets are right while data is
  // still buffered.
  written_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t room = buffer_size_ - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // With a buffer of 4 bytes, empty at first, 10 bytes cause two flushes and leave 2 behind for
    // a later one.
    if (buffer_.size() >= buffer_size_) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
  }
  return {};
}

Result<> ZipWriter::Flush() {
  if (auto failed = Failed(); !failed) return failed;
  if (buffer_.empty()) return {};
  if (!sink_(buffer_)) {
    error_ = "zip: write failed";
    return Failed();
  }
  buffer_.clear();
  return {};
}

Result<> ZipWriter::Create(std::string_view name, std::time_t modified, mode_t mode) {
  if (closed_) return Fail("zip: writer closed");
  if (auto finished = FinishEntry(); !finished) return finished;
  // Entry count and name length are 16-bit fields and offsets are 32-bit ones, so larger values
  // could not be recorded.
  if (entries_.size() >= 0xffff || written_ >= kLimit32 || name.size() > 0xffff) return Fail("zip: archive too large");
  Entry entry;
  entry.name = std::string(name);
  entry.flags = kFlagDataDescriptor;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) entry.flags |= kFlagUTF8;
  }
  DosTime(modified, entry.dos_time, entry.dos_date);
  // Taken before the header is emitted, because the directory must point at the entry's local
  // header.
  entry.offset = written_;
  // Mode 0100644 (0x81a4) becomes 0x81a40000.
  entry.external_attributes = static_cast<std::uint32_t>(mode & 0xffff) << 16;
  deflater_ = std::make_unique<Deflater>();
  if (!deflater_->ready) {
    deflater_.reset();
    return Fail("zip: cannot start compression");
  }
  std::string header;
  Put32(header, kLocalHeader);
  Put16(header, kVersion20);
  Put16(header, entry.flags);
  Put16(header, kDeflated);
  Put16(header, entry.dos_time);
  Put16(header, entry.dos_date);
  Put32(header, 0);  // checksum and sizes follow the data
  Put32(header, 0);
  Put32(header, 0);
  Put16(header, static_cast<std::uint16_t>(entry.name.size()));
  Put16(header, 0);
  header += entry.name;
  entries_.push_back(std::move(entry));
  return Emit(header);
}

Result<> ZipWriter::Deflate(std::string_view data, bool finish) {
  Entry& entry = entries_.back();
  z_stream& stream = deflater_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char out[16384];
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sizeof out;
    const int status = deflate(&stream, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only means that no progress was possible, as when the
    // previous round filled the output exactly and nothing is left.
    if (status == Z_STREAM_ERROR) return Fail("zip: compression failed");
    const std::size_t produced = sizeof out - stream.avail_out;
    entry.compressed += produced;
    if (auto emitted = Emit(std::string_view(out, produced)); !emitted) return emitted;
    // A full output buffer may hide more pending output, so the loop ends only when input is used
    // up and room remains. When finishing, only Z_STREAM_END proves that the stream is complete.
    if (finish ? status == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) break;
  }
  return {};
}

Result<> ZipWriter::Write(std::string_view data) {
  if (auto failed = Failed(); !failed) return failed;
  if (!deflater_) return Fail("zip: no entry to write to");
  Entry& entry = entries_.back();
  while (!data.empty()) {
    // zlib counts in 32 bits.
    const std::string_view piece = data.substr(0, std::size_t{1} << 30);
    data.remove_prefix(piece.size());
    // Checked before the piece is compressed, so the 32-bit size field cannot overflow. Earlier
    // pieces of the same call are already written by then.
    if (entry.uncompressed + piece.size() >= kLimit32) return Fail("zip: archive too large");
    entry.crc = static_cast<std::uint32_t>(
        crc32(entry.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    entry.uncompressed += piece.size();
    if (auto deflated = Deflate(piece, false); !deflated) return deflated;
  }
  return {};
}

Result<> ZipWriter::FinishEntry() {
  if (!deflater_) return {};
  auto deflated = Deflate({}, true);
  // An empty deflater_ means that no entry is open. It is dropped even after a failure, so the
  // entry is not finished twice.
  deflater_.reset();
  if (!deflated) return deflated;
  const Entry& entry = entries_.back();
  std::string descriptor;
  Put32(descriptor, kDataDescriptor);
  Put32(descriptor, entry.crc);
  Put32(descriptor, static_cast<std::uint32_t>(entry.compressed));
  Put32(descriptor, static_cast<std::uint32_t>(entry.uncompressed));
  return Emit(descriptor);
}

Result<> ZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (auto finished = FinishEntry(); !finished) return finished;
  const std::uint64_t directory_offset = written_;
  for (const Entry& entry : entries_) {
    std::string header;
    Put32(header, kCentralHeader);
    Put16(header, kMadeByUnix);
    Put16(header, kVersion20);
    Put16(header, entry.flags);
    Put16(header, kDeflated);
    Put16(header, entry.dos_time);
    Put16(header, entry.dos_date);
    Put32(header, entry.crc);
    Put32(header, static_cast<std::uint32_t>(entry.compressed));
    Put32(header, static_cast<std::uint32_t>(entry.uncompressed));
    Put16(header, static_cast<std::uint16_t>(entry.name.size()));
    Put16(header, 0);  // extra field
    Put16(header, 0);  // comment
    Put16(header, 0);  // disk
    Put16(header, 0);  // internal attributes
    Put32(header, entry.external_attributes);
    Put32(header, static_cast<std::uint32_t>(entry.offset));
    header += entry.name;
    if (auto emitted = Emit(header); !emitted) return emitted;
  }
  const std::uint64_t directory_size = written_ - directory_offset;
  // Offsets and compressed sizes cannot exceed written_, so this one check covers the narrowing
  // casts above. On failure the end record is not written.
  if (written_ >= kLimit32) return Fail("zip: archive too large");
  std::string end;
  Put32(end, kEndOfCentralDirectory);
  // Both disk numbers are zero, as the archive is a single volume.
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, static_cast<std::uint16_t>(entries_.size()));
  Put16(end, static_cast<std::uint16_t>(entries_.size()));
  Put32(end, static_cast<std::uint32_t>(directory_size));
  Put32(end, static_cast<std::uint32_t>(directory_offset));
  Put16(end, 0);
  if (auto emitted = Emit(end); !emitted) return emitted;
  return Flush();
}

}  // namespace voq::pkg::voq::openvpn
