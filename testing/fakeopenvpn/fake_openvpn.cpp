#include "testing/fakeopenvpn/fake_openvpn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace voq::testing::fakeopenvpn {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed before this returns.
// Truncating makes a setting replace the one before it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string KeeperProgram() {
  return VOQ_VPN_KEEPER;
}

FakePrograms::FakePrograms(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  for (const char* name : {"openvpn", "logrotate"}) {
    fs::copy_file(fs::path(FAKE_OPENVPN_SOURCE_DIR) / name, fs::path(folder_) / name,
                  fs::copy_options::overwrite_existing);
    // The copies must be executable whatever mode the source files have.
    fs::permissions(fs::path(folder_) / name, fs::perms(0755));
  }
}

void FakePrograms::set_exit(int status) const {
  WriteText(folder_ + "/exit", std::to_string(status));
}
void FakePrograms::set_wait() const {
  WriteText(folder_ + "/exit", "wait");
}
void FakePrograms::set_term() const {
  WriteText(folder_ + "/exit", "term");
}
void FakePrograms::set_term_twice() const {
  WriteText(folder_ + "/exit", "term-twice");
}
void FakePrograms::set_ignore_term() const {
  WriteText(folder_ + "/exit", "ignore-term");
}
// The FIFO is made before the mode is written, so a run that reads "gate" finds it in place. On a
// repeated call mkfifo fails and the existing FIFO stays in use.
void FakePrograms::set_gate() const {
  ::mkfifo((folder_ + "/gate").c_str(), 0600);
  WriteText(folder_ + "/exit", "gate");
}

bool FakePrograms::release_gate() const {
  // Without a reader the FIFO does not open: nobody waits at the gate yet.
  const int fd = ::open((folder_ + "/gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "go\n", 3) == 3;
  ::close(fd);
  return written;
}

void FakePrograms::set_logrotate_exit(int status) const {
  WriteText(folder_ + "/logrotate.exit", std::to_string(status));
}

void FakePrograms::set_log(const std::string& lines) const {
  WriteText(folder_ + "/log", lines);
}

std::vector<std::vector<std::string>> FakePrograms::calls() const {
  std::vector<std::vector<std::string>> runs;
  // Files are numbered from 1 and the first missing number ends the list: with 1, 2 and 4 present,
  // two runs are returned.
  for (int n = 1;; ++n) {
    const fs::path file = fs::path(folder_) / "calls" / std::to_string(n);
    if (!fs::exists(file)) break;
    const std::string text = ReadText(file);
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < text.size()) {
      // Each argument ends with a NUL. For "a\0b\0" the ends are 1 and 3, and `at` goes from 0 to
      // 2 to 4, the size, so no empty argument follows the last. Empty arguments in between are
      // kept.
      const std::size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::string> FakePrograms::configs() const {
  std::vector<std::string> texts;
  for (int n = 1;; ++n) {
    const fs::path file = fs::path(folder_) / "configs" / std::to_string(n);
    if (!fs::exists(file)) break;
    texts.push_back(ReadText(file));
  }
  return texts;
}

int FakePrograms::terms() const {
  int count = 0;
  std::ifstream in(folder_ + "/signals");
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

std::vector<std::string> FakePrograms::logrotate_calls() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ + "/logrotate.calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace voq::testing::fakeopenvpn
