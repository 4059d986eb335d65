#pragma once
// An old-form settings file that a plugin upgrades goes when the upgrade is done, whatever became
// of its content: a file that cannot be read as the old form would otherwise be tried at every start.
#include <filesystem>
#include <string>
#include <utility>

#include "internal/util/log.h"

namespace voq::internal::util {

class RemoveWhenDone {
 public:
  RemoveWhenDone(std::string path, const Entry& log) : path_(std::move(path)), log_(log) {}
  ~RemoveWhenDone() {
    std::error_code error;
    if (!std::filesystem::remove(path_, error) && error) {
      log_.Errorf("remove %s failed, err:%s", path_, error.message());
    }
  }
  RemoveWhenDone(const RemoveWhenDone&) = delete;
  RemoveWhenDone& operator=(const RemoveWhenDone&) = delete;

 private:
  const std::string path_;
  const Entry& log_;
};

}  // namespace voq::internal::util
