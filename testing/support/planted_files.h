#pragma once
// What a local user of the daemon's group can plant among the setting files of a folder open to that
// group, under setting-file names: a pipe without a writer, a link to /dev/zero, a huge (sparse)
// file, a folder and a socket. A test plants them and checks that the daemon neither waits on,
// follows nor reads any of them whole.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace voq::testing::support {

// The files (not the folder) that PlantNonFiles makes, by name.
inline const std::vector<std::string>& PlantedFileNames() {
  static const std::vector<std::string> names = {"fifo.json", "zero.json", "huge.json", "socket.json"};
  return names;
}

// Plants them in folder; false when one could not be made.
inline bool PlantNonFiles(const std::string& folder) {
  bool made = ::mkfifo((folder + "/fifo.json").c_str(), 0644) == 0;
  made = ::symlink("/dev/zero", (folder + "/zero.json").c_str()) == 0 && made;
  const int huge = ::open((folder + "/huge.json").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  made = huge >= 0 && ::ftruncate(huge, std::int64_t{4} << 30) == 0 && made;
  if (huge >= 0) ::close(huge);
  made = ::mkdir((folder + "/folder.json").c_str(), 0755) == 0 && made;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket = folder + "/socket.json";
  made = listener >= 0 && socket.size() < sizeof address.sun_path && made;
  if (made) {
    std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    made = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (listener >= 0) ::close(listener);  // the socket file stays
  return made;
}

}  // namespace voq::testing::support
