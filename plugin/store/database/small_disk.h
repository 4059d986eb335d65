#pragma once
// For the store's tests: a small tmpfs mounted over a folder, so that a real SQLite file meets a
// full or a read-only disk. Mounting needs root (CI runs as root); Mount says why it could not.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace voq::plugin::store::testing {

class SmallDisk {
 public:
  // A tmpfs of size bytes over folder (made when missing); none, with why, when mounting fails.
  static std::unique_ptr<SmallDisk> Mount(const std::filesystem::path& folder, std::size_t size, std::string* why) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      if (why != nullptr) *why = std::string("mount tmpfs: ") + std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder, options));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }

  // Remounts the disk read-only, or writable again; true on success.
  bool SetReadOnly(bool read_only) {
    const unsigned long flags = read_only ? (MS_REMOUNT | MS_RDONLY) : MS_REMOUNT;
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
  }

 private:
  SmallDisk(std::filesystem::path folder, std::string options)
      : folder_(std::move(folder)), options_(std::move(options)) {}

  std::filesystem::path folder_;
  std::string options_;
};

}  // namespace voq::plugin::store::testing
