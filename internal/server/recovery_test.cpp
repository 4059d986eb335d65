/*
 * Exercises the recovery middleware through a running server on a Unix socket in a temporary
 * directory, with the log diverted to a temporary file so that its text can be checked. Each test
 * adds its routes to the fixture's router, requests them through a client and compares status,
 * body and log. The envelope test needs no server and inspects Call objects directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "internal/plainlog/plainlog.h"
#include "internal/server/server.h"
#include "internal/web/test_client.h"

namespace voq::internal::server {
namespace {

using namespace std::chrono_literals;
using web::Call;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "recovery-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, which is why pattern is a mutable
    // string.
    dir_ = ::mkdtemp(pattern.data());
    router_ = std::make_shared<web::Router>();
    router_->set_request_log(false);
    // Installed ahead of the routes that the tests add, so that it wraps their handlers.
    router_->use(Recovery());
    server_ = std::make_unique<web::Server>(router_);
    ASSERT_TRUE(server_->listen_unix(dir_ + "/api.sock", 0700));
    server_->start();
    log_ = std::tmpfile();
    plainlog::SetOutput(log_, false);
  }
  // The log returns to stderr before the file is closed, because the server is still running and
  // must not write to a closed stream. The directory goes last, since it holds the server's
  // socket.
  void TearDown() override {
    plainlog::SetOutput(stderr, true);
    std::fclose(log_);
    EXPECT_TRUE(server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
    std::filesystem::remove_all(dir_);
  }
  // Flushes and reads from the start to the end of the file, which leaves the position where the
  // next log line belongs. Each call returns the whole log so far.
  std::string Log() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char buffer[4096];
    while (auto n = std::fread(buffer, 1, sizeof(buffer), log_)) text.append(buffer, n);
    return text;
  }
  web::testing::Client client() { return web::testing::Client::Unix(dir_ + "/api.sock"); }

  std::string dir_;
  std::shared_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::FILE* log_ = nullptr;
};

TEST_F(RecoveryTest, RaisedValuesBecomeErrorReplies) {
  bool later_ran = false;
  router_->GET("/bad", [](Call&) { HTTPErrorBadRequest("invalid payload, err:%s", "unexpected <end>"); });
  router_->GET("/teapot", [](Call&) { throw httpError(418, "short and stout"); });
  // The 200 reply is already written when the error is raised; the client must see only the 400.
  router_->GET("/replied-then-raised", [](Call& call) {
    ReplyData(call, 200, "half done");
    HTTPErrorBadRequest("Need input connectionID");
  });
  router_->GET("/text", [](Call&) { RaisePlainText("plain words"); });
  router_->GET("/string", [](Call&) { throw std::string("thrown string"); });
  // The second handler sets later_ran, so the flag shows whether a raise stops the rest of the
  // chain.
  router_->GET(
      "/chain", [](Call&) { HTTPErrorBadRequest("stop"); }, [&](Call&) { later_ran = true; });

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/bad", 400, R"({"error":{"code":400,"message":"invalid payload, err:unexpected \u003cend\u003e"}})"},
      {"/teapot", 418, R"({"error":{"code":418,"message":"short and stout"}})"},
      {"/replied-then-raised", 400, R"({"error":{"code":400,"message":"Need input connectionID"}})"},
      {"/text", 417, R"({"error":{"code":100,"message":"plain words"}})"},
      {"/string", 417, R"({"error":{"code":100,"message":"thrown string"}})"},
      {"/chain", 400, R"({"error":{"code":400,"message":"stop"}})"},
  };
  auto c = client();
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.path);
    auto reply = c.get(expected.path);
    EXPECT_EQ(reply.status, expected.status);
    EXPECT_EQ(reply.body, expected.body);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(Log(), "");  // error replies are not logged
}

TEST_F(RecoveryTest, AnythingElseIsLoggedAndAnswered500) {
  // at(3) on an empty vector throws std::out_of_range, a standard exception that is neither an
  // HttpError nor a PlainTextError, so it takes the catch-all path.
  router_->GET("/crash", [](Call&) {
    std::vector<int> empty;
    (void)empty.at(3);
  });
  router_->GET("/ok", [](Call& call) { ReplyData(call, 200, {{"n", 1}}); });
  auto c = client();
  auto reply = c.request("GET", "/crash?x=1", {}, {"Authorization: Bearer secret-token", "X-Trace: 1"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"message":"internal error"})");

  const std::string log = Log();
  // The prefix fixes the order of the dump: request line with its query, then Host, ahead of the
  // sorted headers.
  EXPECT_TRUE(log.starts_with("panic recovered:\n\nGET /crash?x=1 HTTP/1.1\r\nHost: unix\r\n")) << log;
  EXPECT_NE(log.find("Authorization: *\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
  // X-Trace sorts last, so the blank line that ends the headers follows it directly, then the
  // exception's text. That wording is libstdc++'s, and the check depends on it.
  EXPECT_NE(log.find("X-Trace: 1\r\n\r\nvector::_M_range_check"), std::string::npos) << log;
  EXPECT_NE(log.find("\x1b[0m"), std::string::npos);

  auto next = c.get("/ok");  // the server goes on serving
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, R"({"data":{"n":1}})");
}

TEST(ReplyDataTest, Envelopes) {
  web::Call call(web::Request{}, nullptr, nullptr);
  ReplyData(call, 200, "send success");
  EXPECT_EQ(call.reply_body(), R"({"data":"send success"})");
  web::Call raw(web::Request{}, nullptr, nullptr);
  // Parsing and serialising again would put "a" before "z" and shorten 1.50 to 1.5, so this input
  // shows that the text is passed through untouched.
  ReplyDataRaw(raw, 201, R"({"z":1,"a":[1.50]})");
  EXPECT_EQ(raw.status(), 201);
  EXPECT_EQ(raw.reply_body(), R"({"data":{"z":1,"a":[1.50]}})");
}

}  // namespace
}  // namespace voq::internal::server
