#pragma once
// For the store's tests: a small tmpfs mounted over a folder, so that a real SQLite file meets a
// full or a read-only disk, and a read-only bind of a folder over itself, which turns a disk
// read-only under a file that SQLite holds open (its next journal cannot be made). Mounting needs
// root (CI runs as root); Mount says why it could not.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace voq::plugin::store::testing {

// Called once while the test process has a single thread (at static initialisation): the process
// takes a mount namespace of its own, so that what its tests mount is gone with it, whatever way
// it ends. Without root nothing changes (and the disk tests say why they cannot run).
inline bool EnterPrivateMountNamespace() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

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

class ReadOnlyBind {
 public:
  // folder bound over itself read-only; none, with why, when that fails.
  static std::unique_ptr<ReadOnlyBind> Mount(const std::filesystem::path& folder, std::string* why) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      if (why != nullptr) *why = std::string("bind mount: ") + std::strerror(errno);
      return nullptr;
    }
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      if (why != nullptr) *why = std::string("remount read-only: ") + std::strerror(errno);
      ::umount2(folder.c_str(), MNT_DETACH);
      return nullptr;
    }
    return std::unique_ptr<ReadOnlyBind>(new ReadOnlyBind(folder));
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  // The folder is writable again.
  ~ReadOnlyBind() { ::umount2(folder_.c_str(), MNT_DETACH); }

 private:
  explicit ReadOnlyBind(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace voq::plugin::store::testing
