/*
 * Checks the service query against a fake `systemctl` and the JSON form of a module record. The
 * fixture writes a shell script into a folder of its own, puts that folder on the PATH and removes
 * both afterwards, so the query runs a real child process without needing systemd.
 */
#include "corvane/sysman/modules/modules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace voq::corvane::sysman::modules {
namespace {

// A `systemctl` on the PATH that records its arguments and answers by the service's name.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("voq-systemctl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The script appends each argument followed by a bar to "calls". Its last command sets the
    // exit status: 0 for running.service, 1 for any other name.
    std::ofstream(dir_ / "systemctl") << "#!/bin/sh\n"
                                      << "printf '%s|' \"$@\" >>\"" << (dir_ / "calls").string() << "\"\n"
                                      << "[ \"$2\" = running.service ]\n";
    std::filesystem::permissions(dir_ / "systemctl", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH");
    // Placed first, the folder wins the PATH search over an installed systemctl.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(FakeSystemctl, IsActiveAsksTheServiceManagerWithoutAShell) {
  Module running;
  running.Service = "running.service";
  EXPECT_TRUE(running.IsActive());

  Module stopped;
  // A shell would split this at the semicolon and run touch; as a single argument it is merely an
  // unknown service name.
  stopped.Service = "x; touch /tmp/voq-pwned";
  auto result = stopped.IsActive();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exit status 1");
  EXPECT_FALSE(std::filesystem::exists("/tmp/voq-pwned"));
  // The whole odd name sits between two bars, which shows it arrived as one argument.
  EXPECT_EQ(Calls(), "is-active|running.service|is-active|x; touch /tmp/voq-pwned|");
}

TEST(ModulesTest, JsonFormKeepsFieldOrderAndTimesAsSent) {
  auto module = nlohmann::json::parse(R"({"name":"a","service":"a.service","status":"running",
      "startAt":"2025-03-05T13:01:57.5Z","unknown":1})")
                    .get<Module>();
  EXPECT_EQ(module.Service, "a.service");
  nlohmann::ordered_json out = module;
  EXPECT_EQ(out.dump(),
            R"({"name":"a","displayName":"","service":"a.service","debName":"","version":"","errorMessage":"",)"
            R"("status":"running","startAt":"2025-03-05T13:01:57.5Z","stopAt":""})");
}

}  // namespace
}  // namespace voq::corvane::sysman::modules
