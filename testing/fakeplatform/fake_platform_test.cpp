/*
 * Exercises the fake platform twice over real sockets: inside the test process, where scripts,
 * hanging answers and the request log are checked directly, and as a spawned program that is
 * driven by flags, its ready line and a signal. Both tests use free ports and a temporary folder
 * of their own, so they do not depend on the platform's fixed places.
 */
#include "testing/fakeplatform/fake_platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "internal/httpclient/client.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand the child this
// process's environment.
extern char** environ;

namespace voq::testing::fakeplatform {
namespace {

using namespace std::chrono_literals;
namespace httpclient = internal::httpclient;

// Declared first in each test, so it is destroyed last and the folder outlives the sockets and the
// log inside it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "fakeplatform-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FakePlatform, ScriptsSequencesHangsAndLog) {
  TempFolder folder;
  auto started = FakePlatform::Start({.socket_dir = folder.path(), .core_port = 0, .app_port = 0});
  ASSERT_TRUE(started) << started.error().message();
  FakePlatform& platform = **started;
  const std::string app = "http://" + platform.app_address();

  platform.app().routes().script_sequence("PUT", "/api/v1/x", {Answer::Json(500, "first"), Answer::Json(200, "then")});
  platform.app().script("PUT", "/api/v1/x?only=query", Answer::Text(202, "query"));
  // Folds status and body into one string; a failed transfer yields its error message, which then
  // shows up in the failed comparison.
  auto body_of = [&](const std::string& target) {
    auto response = httpclient::Do({.method = "PUT", .url = app + target, .body = "b"});
    return response ? std::to_string(response->status) + " " + response->body : response.error().message();
  };
  EXPECT_EQ(body_of("/api/v1/x"), "500 first");
  EXPECT_EQ(body_of("/api/v1/x"), "200 then");
  // The last answer of a sequence repeats once the list is used up.
  EXPECT_EQ(body_of("/api/v1/x"), "200 then");
  // A script that names a query wins for exactly that query; with another query, as in the next
  // check, the script of the bare path answers.
  EXPECT_EQ(body_of("/api/v1/x?only=query"), "202 query");
  EXPECT_EQ(body_of("/api/v1/x?other=1"), "200 then");
  EXPECT_EQ(body_of("/api/v1/none"), "404 404 page not found");
  // Three plain requests and two with a query count under the path; the one to "/api/v1/none" does
  // not.
  EXPECT_EQ(platform.app().routes().requests("PUT", "/api/v1/x").size(), 5u);
  // Unscripted requests are logged too: the last entry is the one answered with 404.
  EXPECT_EQ(platform.app().requests().back().body, "b");

  // A hanging answer goes once released; releasing right after the request is logged is not lost.
  platform.core().script("GET", "/api/v1/wait", Answer{.hang = true});
  // Do() blocks until the answer comes, so it needs its own thread while this one releases it.
  auto waiting = std::async(std::launch::async, [&] {
    return httpclient::Do({.url = "http://" + platform.core_address() + "/api/v1/wait"});
  });
  ASSERT_TRUE(platform.core().routes().wait_for_requests(1, 10s));
  platform.release_all();
  auto released = waiting.get();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);

  // A hang still in progress does not hold up stopping.
  auto abandoned = std::async(std::launch::async, [&] {
    return httpclient::Do({.url = "http://" + platform.core_address() + "/api/v1/wait"});
  });
  // The count runs from the start of the service, so the released request is the first and this
  // one the second.
  ASSERT_TRUE(platform.core().routes().wait_for_requests(2, 10s));
  platform.stop();
  (void)abandoned.get();
  // Stopping also removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(platform.auth_socket()));
}

TEST(FakePlatform, RunsAsAProgram) {
  TempFolder folder;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, where the test reads the ready
  // line.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string log = folder.path() + "/requests.log";
  std::vector<std::string> args = {
      FAKEPLATFORM_BINARY, "--socket-dir", folder.path(), "--core", "127.0.0.1:0",    "--app", "127.0.0.1:0",
      "--token",           "core=abc",     "--log",       log,      "--audit-status", "201"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, FAKEPLATFORM_BINARY, &actions, nullptr, argv.data(), environ), 0);
  // The parent must close its write end as well: otherwise a child that dies before printing would
  // leave the read loop waiting for good instead of seeing the end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The program prints its line only when it is ready, so reading up to the line feed doubles as
  // the wait for startup.
  std::string ready;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') ready += c;
  ::close(out[0]);
  // With exceptions off, bad text parses to a discarded value, and the assertion can show what was
  // printed.
  const auto addresses = nlohmann::json::parse(ready, nullptr, false);
  ASSERT_TRUE(addresses.is_object()) << ready;

  // The connection goes to the Unix socket; the token expected back is the one given by "--token
  // core=abc".
  auto token = httpclient::Do({.method = "POST",
                               .url = "http://unix/services/auth",
                               .unix_socket = addresses["auth"].get<std::string>(),
                               .body = R"({"name": "core","source":"preinstall"})"});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->body, R"({"data":{"token":"abc"}})");
  auto audit = httpclient::Do({.method = "POST",
                               .url = "http://unix/audits",
                               .unix_socket = addresses["audit"].get<std::string>(),
                               .body = R"({"auditId":"CI06"})"});
  ASSERT_TRUE(audit) << audit.error().message();
  // The status comes from the "--audit-status" flag.
  EXPECT_EQ(audit->status, 201);
  auto keys =
      httpclient::Do({.url = "http://unix/secrets/keys", .unix_socket = addresses["secrets"].get<std::string>()});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->body, R"({"data":[]})");
  auto app = httpclient::Do({.url = "http://" + addresses["app"].get<std::string>() + "/api/v1/x"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 404);

  ::kill(pid, SIGTERM);
  int status = 0;
  // A clean exit with code 0 shows that the program took SIGTERM through sigwait and ran to its
  // end; death by the signal would fail WIFEXITED.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The token request was the first one sent, so it must be the first line.
  std::ifstream lines(log);
  std::string first;
  std::getline(lines, first);
  EXPECT_NE(first.find(R"("target":"/services/auth")"), std::string::npos) << first;
}

}  // namespace
}  // namespace voq::testing::fakeplatform
