/*
 * Two command-line tools that print their outcome to stdout and return 0 on success or 1 on
 * failure. RunConf shows the settings or replaces the configuration file, and RunReport sends a
 * status document to the platform. Neither changes the settings held in memory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/voqclientd/commands.h"
#include "corvane/pkg/orvanta/orvanta.h"
#include "internal/util/settings.h"

namespace voq::cmd {

int RunConf(const std::string& update) {
  const auto& setting = internal::util::GetCloudSetting();
  if (update.empty()) {
    std::cout << setting.ToJSON().dump(2) << "\n";
    return 0;
  }
  // The file holds a settings object; anything else is refused before the file is touched.
  const auto value = nlohmann::json::parse(update, nullptr, false);
  // Parsing is told not to throw, so malformed text comes back as discarded; valid JSON such as
  // [1] is refused too.
  if (value.is_discarded() || !value.is_object()) {
    std::cout << "configuration update failed, err:the update is no JSON object\n";
    return 1;
  }
  const std::string path = setting.ConfigFolderPath + "/.configuration";
  // Written through a temporary file so a reader never sees half a file.
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::cout << "open " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  ::fchmod(fd, 0644);
  ssize_t written = ::write(fd, update.data(), update.size());
  int saved = errno;
  // The data is synced before the rename, so the final name isn't given to content still waiting
  // to reach the disk.
  bool ok = written == static_cast<ssize_t>(update.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // With ok set, it was the rename that failed; its errno is taken before unlink can overwrite
    // it.
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    std::cout << "write " << path << ": " << std::strerror(saved) << "\n";
    return 1;
  }
  std::cout << "configuration update success, need restart application\n";
  return 0;
}

int RunReport(const std::string& data) {
  namespace orvanta = corvane::pkg::orvanta;
  const auto& setting = internal::util::GetCloudSetting();
  // The data goes out as given, without a JSON check here, and answer.error alone decides the exit
  // status.
  auto answer = orvanta::Request(nullptr, orvanta::OriginType::originApp, setting.APIToken, "PUT", "openvpn/status", data);
  if (answer.error) {
    std::cout << "create http put error (" << answer.error->message() << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace voq::cmd
