#include "testing/fakeopenvpn/fake_openvpn.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace voq::testing::fakeopenvpn {
namespace {

namespace fs = std::filesystem;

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

FakePrograms::FakePrograms(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  for (const char* name : {"openvpn", "logrotate"}) {
    fs::copy_file(fs::path(FAKE_OPENVPN_SOURCE_DIR) / name, fs::path(folder_) / name,
                  fs::copy_options::overwrite_existing);
    fs::permissions(fs::path(folder_) / name, fs::perms(0755));
  }
}

void FakePrograms::set_exit(int status) const {
  WriteText(folder_ + "/exit", std::to_string(status));
}
void FakePrograms::set_wait() const {
  WriteText(folder_ + "/exit", "wait");
}
void FakePrograms::set_logrotate_exit(int status) const {
  WriteText(folder_ + "/logrotate.exit", std::to_string(status));
}

std::vector<std::vector<std::string>> FakePrograms::calls() const {
  std::vector<std::vector<std::string>> runs;
  for (int n = 1;; ++n) {
    const fs::path file = fs::path(folder_) / "calls" / std::to_string(n);
    if (!fs::exists(file)) break;
    const std::string text = ReadText(file);
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::string> FakePrograms::logrotate_calls() const {
  std::vector<std::string> lines;
  std::ifstream in(folder_ + "/logrotate.calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace voq::testing::fakeopenvpn
