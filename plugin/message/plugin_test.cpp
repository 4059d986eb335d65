// The uploader's routes over the worker's HTTP socket, its commands through the worker's command
// call, its group files, and the worker's calls that reach it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "internal/jq/runner.h"
#include "internal/jq/vm.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "plugin/message/format_check.h"
#include "plugin/message/test_fixture.h"
#include "testing/support/planted_files.h"

namespace voq::plugin::message {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;

class PluginTest : public testing::MessageFixture {};

std::string ErrorReply(const std::string& text) {
  return R"({"error":{"code":400,"message":")" + text + R"("}})";
}

TEST_F(PluginTest, RoutesRefuseInTheirOrder) {
  Start(Fast());
  // Reading without the header gives the empty list.
  EXPECT_EQ(Data(Request("GET", "", "", "")), "[]");
  EXPECT_EQ(Data(Request("GET", "")), "[]");

  const std::string valid = Group(0, false);
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string connection;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PUT", "", "[]", "", "Need input connectionID"},
      {"PUT", "", "{", "voq-1", "invalid payload, err:invalid JSON text"},
      {"POST", "", valid, "", "Need input connectionID"},
      {"POST", "", "{}", "voq-1",
       "invalid payload, err:Key: 'ConfEntry.Topic' Error:Field validation for 'Topic' failed on the 'required' "
       "tag\\nKey: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'required' tag"},
      {"GET", "/1", "", "", "Need input connectionID"},
      {"GET", "/abc", "", "voq-1", "Need input param:id"},
      {"GET", "/5", "", "voq-1", "message policy id:5, is not found"},
      {"PUT", "/abc", valid, "", "Need input connectionID"},
      {"PUT", "/abc", valid, "voq-1", "Need input param:id"},
      {"PUT", "/5", "{", "voq-1", "invalid payload, err:invalid JSON text"},
      {"PUT", "/5", valid, "voq-1", "message policy id:5, is not found"},
      {"DELETE", "/5", "", "", "Need input connectionID"},
      {"DELETE", "/5x", "", "voq-1", "Need input param:id"},
      {"DELETE", "/5", "", "voq-1", "message policy id:5, is not found"},
      {"PUT", "/test", "{", "", "input payload is invalid, err:invalid JSON text"},
      {"PUT", "/test", R"({"tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"thing"}]})", "",
       "unknown tag type:thing"},
      // The connection id names a file: only one path component is taken.
      {"GET", "", "", "../x", "invalid connectionID"},
      {"POST", "", valid, "..", "invalid connectionID"},
      {"PUT", "", "[]", "a/b", "invalid connectionID"},
      {"DELETE", "/1", "", "voq 1", "invalid connectionID"},
      // Written as ".json.json", it would read back as the id "" at the next start.
      {"POST", "", valid, ".json", "invalid connectionID"},
      {"PUT", "", "[]", "a.json", "invalid connectionID"},
  };
  for (const auto& c : cases) {
    const auto reply = Request(c.method, c.path, c.body, c.connection);
    EXPECT_EQ(reply.status, 400) << c.method << " " << c.path << " " << c.connection;
    EXPECT_EQ(reply.body, ErrorReply(c.error)) << c.method << " " << c.path << " " << c.connection;
  }
  // No refused change left a file or a controller behind.
  EXPECT_TRUE(fs::is_empty(Folder()));
  EXPECT_TRUE(plugin_->GetMonitor().empty());

  // The two words in place of an id need no header.
  EXPECT_EQ(Data(Request("PUT", "/test",
                         R"({"format":"{(.tagName): .dataValue}","tags":[{"prvdName":"p","srcName":"s","tagName":"t",)"
                         R"("dataType":"uint16"}]})",
                         "")),
            R"({"t":11})");
  const auto restarted = Request("PUT", "/restart", "", "");
  EXPECT_EQ(restarted.status, 200);
  EXPECT_EQ(restarted.body, "");
  EXPECT_TRUE(Logged("test format:{(.tagName): .dataValue}"));
}

constexpr const char* kEndlessTest =
    R"json({"format":"last(repeat(1))","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int"}]})json";

// A format test's client that leaves before its answer: the request is sent whole, then the
// connection is closed.
class LeavingClient {
 public:
  LeavingClient() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    internal::util::GetCloudSetting().UnixSock.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const std::string body = kEndlessTest;
    const std::string request = std::string("PUT ") + testing::kMessages +
                                "/test HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~LeavingClient() { Leave(); }
  LeavingClient(const LeavingClient&) = delete;
  LeavingClient& operator=(const LeavingClient&) = delete;
  [[nodiscard]] bool sent() const { return sent_; }
  void Leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// Format tests have a helper of their own and a short queue: past it a test is refused at once, a
// test whose client has gone leaves the queue, the groups' programs never wait behind tests, and
// the stop ends queued and running tests at once.
//
// The route runs on a runner of the test's, with the format tests' helper and queue and a time
// budget that no step of the test reaches on a loaded machine: with the daemon's 2 s, the program
// that holds the helper could end before the queue was looked at, and a queued test take its place.
// The test holds the helper with a program of its own, compiled before it starts running: a format
// test compiles and applies in two runs, and a queued test may take the helper between them.
class FormatTestQueueTest : public PluginTest {
 protected:
  static internal::jq::Limits TestLimits() {
    internal::jq::Limits limits;
    limits.Helpers = 1;
    limits.Waiting = kFormatTestQueue;
    limits.Time = 2min;
    return limits;
  }
  // Destroyed after TearDown's stop of the worker, which ends every test on it.
  internal::jq::Runner tests_{TestLimits()};
};

TEST_F(FormatTestQueueTest, FormatTestsQueueForTheirOwnHelper) {
  PluginOptions options = Fast();
  options.format_tests = &tests_;
  Start(options);

  // The helper is held by an endless run, which end_run ends on every way out of the test.
  const auto holding = internal::task::Context::WithCancel(internal::task::Context::Background());
  auto endless = internal::jq::VM::New("last(repeat(1))", holding, tests_);
  ASSERT_TRUE(endless) << endless.error().message();
  auto holder = std::async(std::launch::async, [&] { return (*endless)->Apply("null", holding); });
  struct EndRun {
    internal::task::ContextPtr context;
    ~EndRun() { context->cancel(); }
  } const end_run{holding};
  ASSERT_TRUE(Eventually([&] { return tests_.Running() == 1; }));
  const std::size_t started = tests_.Started();

  // A full queue of tests whose clients go away.
  std::vector<std::unique_ptr<LeavingClient>> leaving;
  for (std::size_t i = 0; i < kFormatTestQueue; ++i) {
    leaving.push_back(std::make_unique<LeavingClient>());
    ASSERT_TRUE(leaving.back()->sent());
  }
  ASSERT_TRUE(Eventually([&] { return tests_.Waiting() == kFormatTestQueue; }));
  const auto refused = Request("PUT", "/test", kEndlessTest, "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":{"code":503,"message":"too many format tests at once, try again later"}})");

  // A group's program meanwhile finds a helper of the groups' at once.
  const auto bound = internal::task::Context::WithTimeout(internal::task::Context::Background(), 20s);
  auto group_program = internal::jq::VM::New("map(. + 1)", bound);
  ASSERT_TRUE(group_program) << group_program.error().message();
  EXPECT_EQ((*group_program)->Apply("[1]", bound).Text, "[2]");

  // The queue empties as its clients go: none of them took the helper from the running program.
  for (auto& client : leaving) client->Leave();
  EXPECT_TRUE(Eventually([&] { return tests_.Waiting() == 0; }));
  EXPECT_EQ(tests_.Started(), started);
  EXPECT_EQ(tests_.Running(), 1u);

  // Queued again; the helper goes to one of them, then the stop: every test ends at once, none
  // waits for its budget.
  std::vector<std::future<testing::Reply>> queued;
  for (std::size_t i = 0; i < kFormatTestQueue; ++i) {
    queued.push_back(std::async(std::launch::async, [&] { return Request("PUT", "/test", kEndlessTest, ""); }));
  }
  // The worker's stop ends them also on a way out before the one below.
  struct StopWorker {
    pkg::remote::Worker& worker;
    ~StopWorker() { worker.Stop(); }
  } const stop_worker{*worker_};
  ASSERT_TRUE(Eventually([&] { return tests_.Waiting() == kFormatTestQueue; }));
  holding->cancel();
  EXPECT_TRUE(holder.get().Err);
  ASSERT_TRUE(Eventually([&] { return tests_.Running() == 1 && tests_.Waiting() == kFormatTestQueue - 1; }));
  worker_->Stop();
  EXPECT_EQ(tests_.Running(), 0u);
  EXPECT_EQ(tests_.Waiting(), 0u);
  for (auto& reply : queued) EXPECT_EQ(reply.get().status, 400);
}

// A body is held to what its route takes before anything parses it, and a long format reaches the
// log cut.
TEST_F(PluginTest, BodiesAreBoundedByWhatTheRoutesTake) {
  Start(Fast());
  std::string tags = R"({"prvdName":"p","srcName":"s","tagName":"t","dataType":"int"})";
  std::string many = tags;
  while (many.size() < (std::size_t{1} << 20)) many += "," + tags;
  EXPECT_EQ(Request("PUT", "/test", R"({"tags":[)" + many + "]}").status, 413);
  EXPECT_EQ(Request("PUT", "", "[" + std::string(3 << 20, ' ') + "]").status, 413);
  EXPECT_EQ(Request("POST", "", "{" + std::string(3 << 20, ' ') + "}").status, 413);
  EXPECT_EQ(Data(Request("GET", "")), "[]");

  const std::string format = "{v: ." + std::string(2000, 'a') + "}";
  const auto tested = Request("PUT", "/test", R"({"format":")" + format + R"(","tags":[)" + tags + "]}");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_TRUE(Logged("test format:" + format.substr(0, 1024) + "... (" + std::to_string(format.size()) + " bytes)"));
}

TEST_F(PluginTest, IdsGoToNewGroupsAfterTheLargest) {
  Start(Fast());
  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(1, false) + "," + Group(3, false) + "]")),
            (std::vector<std::int64_t>{1, 3}));
  // An id in the body of a new group is not taken.
  EXPECT_EQ(IDs(Request("POST", "", Group(7, false))), (std::vector<std::int64_t>{1, 3, 4}));

  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(1, false) + "," + Group(2, false) + "," + Group(3, false) + "]")),
            (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(IDs(Request("DELETE", "/2")), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(IDs(Request("POST", "", Group(0, false))), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_NE(Read(File()).find("\"id\": 4,"), std::string::npos);

  // A bulk list is stored as sent; ids 0 get numbers; a single group is stored normalised.
  const std::string sent = R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"},"enable":false,)"
                           R"("format":"a\r\nb","pollingInterval":9})";
  ASSERT_EQ(IDs(Request("PUT", "", "[" + sent + "," + Group(5, false) + "]")), (std::vector<std::int64_t>{6, 5}));
  auto one = nlohmann::json::parse(Data(Request("GET", "/6")));
  EXPECT_EQ(one["format"], "a\r\nb");
  EXPECT_EQ(one["samplingMode"], "");
  EXPECT_EQ(one["pollingInterval"], 9);
  one = nlohmann::json::parse(Data(Request("PUT", "/6", sent)));
  EXPECT_EQ(one["id"], 6);
  EXPECT_EQ(one["format"], "a\nb");
  EXPECT_EQ(one["samplingMode"], "allChangedValues");
  EXPECT_EQ(one["pollingInterval"], 0);
  EXPECT_EQ(nlohmann::json::parse(Data(Request("GET", "/6"))), one);

  // Deleting the last groups leaves an empty array in the file.
  EXPECT_EQ(IDs(Request("DELETE", "/6")), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(IDs(Request("DELETE", "/5")), (std::vector<std::int64_t>{}));
  EXPECT_EQ(Read(File()), "[]\n");

  // Numbers stop at 91: a change that needs a larger one is refused.
  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(91, false) + "]")), (std::vector<std::int64_t>{91}));
  EXPECT_EQ(Request("POST", "", Group(0, false)).body, ErrorReply("invalid group id"));
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{91}));
}

TEST_F(PluginTest, OnlyAListKeepsItsIds) {
  Start(Fast());
  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(1, false) + "]")), (std::vector<std::int64_t>{1}));
  // A list is checked as the plugin reads it, whatever comes after a NUL or before the value.
  const std::string stored = Read(File());
  const std::string bad = R"([{"id":-13,"outputTopic":"","sendOutThreshold":{"mode":"nonsense","size":-5},)"
                          R"("samplingMode":"allValues","enable":true},)" +
                          Group(5000, false) + "," + Group(5000, false) + "]";
  const std::string refused = ErrorReply(
      "invalid payload, err:Key: 'ConfEntry.Topic' Error:Field validation for 'Topic' failed on the "
      "'required' tag\\nKey: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on "
      "the 'oneof' tag\\nKey: 'ConfEntry.Threshold.Size' Error:Field validation for 'Size' failed on "
      "the 'min' tag");
  for (const auto& body : {bad + std::string(1, '\0'), "\xEF\xBB\xBF" + bad}) {
    const auto reply = Request("PUT", "", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, refused);
  }
  EXPECT_EQ(Request("PUT", "", "[" + Group(92, false) + "]").body, ErrorReply("invalid payload, err:invalid group id"));
  EXPECT_EQ(Read(File()), stored);
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1}));

  // One group takes the number the route gives it, whatever its body says.
  EXPECT_EQ(IDs(Request("POST", "", Group(5000, false))), (std::vector<std::int64_t>{1, 2}));
  auto replaced = nlohmann::json::parse(Data(Request("PUT", "/2", Group(-13, false))));
  EXPECT_EQ(replaced["id"], 2);
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(PluginTest, AFailedWriteChangesNothing) {
  Start(Fast());
  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(1) + "]")), (std::vector<std::int64_t>{1}));
  const std::string before = Read(File());
  ASSERT_TRUE(Eventually([&] { return Logged("waiting target connection ready"); }));

  // A folder that anyone may write is no place for the daemon's file.
  fs::permissions(Folder(), fs::perms(0777));
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"PUT", "", "[" + Group(2) + "]"},
                                                                      {"POST", "", Group(0)},
                                                                      {"PUT", "/1", Group(1, false)},
                                                                      {"DELETE", "/1", ""}}) {
    const auto reply = Request(method, path, body);
    EXPECT_EQ(reply.status, 400) << method << path;
    EXPECT_NE(reply.body.find("the folder may be written by anyone (mode 777)"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Read(File()), before);
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1}));
  ASSERT_EQ(plugin_->GetMonitor().size(), 1u);
  EXPECT_EQ(plugin_->GetMonitor()[0].items(2).stringdata(), "waiting") << "the group still runs";
  EXPECT_FALSE(Logged("stopping"));
}

TEST_F(PluginTest, CommandsReadAndReplaceTheGroups) {
  Start(Fast());
  pkg::ipc::Client commands(internal::util::GetCloudSetting().RemoteCtrlUnixSock);
  ASSERT_TRUE(commands.Connect(
      {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}}, {pkg::ipc::kMetadataConnectionID, {"voq-1"}}}, 100ms));
  auto command = [&](const std::string& name, const std::string& payload) {
    auto reply = commands.DirectCmd(name, payload);
    return reply ? std::to_string(reply->statecode()) + " " + reply->payload() : std::string("no reply");
  };
  EXPECT_EQ(command("message-policy-get", ""), R"(200 {"data":{"groups":[]}})");
  EXPECT_EQ(command("message-policy-put", "{}"), "400 unexpected end of JSON input");
  EXPECT_EQ(command("message-policy-put", R"({"groups":"[]"})"),
            "400 json: cannot unmarshal string into Go value of type []group.ConfEntry");
  EXPECT_EQ(command("message-policy-put", R"({"groups":[{"outputTopic":"t"}]})"),
            "400 Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'required' tag");

  const std::string put = command("message-policy-put", R"({"groups":[)" + Group(0, false, false, "a<b") + "]}");
  EXPECT_EQ(put.rfind(R"(200 {"data":{"groups":[{"id":1,"description":"","outputTopic":"a\u003cb",)", 0), 0u) << put;
  EXPECT_EQ(command("message-policy-get", ""), put);
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1}));
  // The worker's table names the plugin's function for its two rows only.
  EXPECT_EQ(command("message-policy-delete", ""), "400 unknown command input");
  const auto other = plugin_->DoMessageControlCommand(nullptr, "voq-1", "message-policy-delete", "");
  EXPECT_EQ(other.code, 400);
  EXPECT_EQ(other.reply, "unknow command");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->message(), "unknow command");
  (void)commands.Disconnect();
}

TEST_F(PluginTest, StartReadsEveryFileOfTheFolder) {
  fs::create_directories(Folder() / "sub");
  Write(Folder() / "voq-1.json", "[" + Group(1, false) + "]");
  // Read later in the walk: takes voq-1's place.
  Write(Folder() / "voq-1.json.bak", "[" + Group(2, false) + "]");
  Write(Folder() / "sub" / "voq-2.json", R"([{"id":4,"outputTopic":"t","sendOutThreshold":{"size":4096}},)"
                                         R"({"id":5,"outputTopic":"t","sendOutThreshold":{"size":10}}])");
  Write(Folder() / "broken.json", "{");
  Write(Folder() / "voq-3.json.tmp", "[" + Group(9, false) + "]");
  // Out of range: logged, and left alone.
  Write(Folder() / "voq-4.json", "[" + Group(95) + "]");
  Start(Fast());

  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{2}));
  auto second = nlohmann::json::parse(Data(Request("GET", "", "", "voq-2")));
  EXPECT_EQ(second[0]["sendOutThreshold"]["mode"], "byTime");
  EXPECT_EQ(second[1]["sendOutThreshold"]["mode"], "bySize");
  EXPECT_EQ(Data(Request("GET", "", "", "voq-3")), "[]");
  EXPECT_TRUE(Logged("load conf context failed, err:invalid JSON text"));
  EXPECT_TRUE(Logged("connection:voq-4 message group id:95 is out of range (0 to 91), not started"));
  EXPECT_FALSE(Logged("message-group:voq-4:95"));

  // A change writes to the file the group list came from.
  EXPECT_EQ(IDs(Request("POST", "", Group(0, false), "voq-2")), (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_NE(Read(Folder() / "sub" / "voq-2.json").find("\"id\": 6"), std::string::npos);
  EXPECT_FALSE(fs::exists(Folder() / "voq-2.json"));
}

// What a local user can plant in the folder, which is open to the group: a pipe, a link to
// /dev/zero, a huge file, a folder and a socket under group-file names. Neither the start nor a
// reload waits on, follows or reads them: each is named in the log and skipped, and the real groups
// load beside them.
TEST_F(PluginTest, WhatTheGroupPlantsInTheFolderIsNamedAndSkipped) {
  Write(File(), "[" + Group(1, false) + "]");
  ASSERT_TRUE(::voq::testing::support::PlantNonFiles(Folder().string()));
  Start(Fast());
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1}));
  for (const auto& name : ::voq::testing::support::PlantedFileNames()) {
    EXPECT_TRUE(Logged("read messages conf failed, err:read " + (Folder() / name).string() + ": ")) << name;
  }
  EXPECT_EQ(Request("PUT", "/restart", "", "").status, 200);
  EXPECT_EQ(IDs(Request("GET", "")), (std::vector<std::int64_t>{1}));
}

TEST_F(PluginTest, TheWorkersConnectionCallsReachThePlugin) {
  Start(Fast());
  ASSERT_EQ(IDs(Request("PUT", "", "[" + Group(1) + "]")), (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(Eventually([&] { return Logged("[origin:message-group:voq-1:1] - waiting target connection ready"); }));

  // The file changed behind the plugin's back: a reload reads it again, without the mode fill.
  Write(File(), R"([{"id":2,"outputTopic":"t","sendOutThreshold":{"size":4096},"enable":false}])");
  ASSERT_TRUE(worker_->ReloadPluginsOfConnection("voq-1"));
  EXPECT_TRUE(Logged("[origin:message-group:voq-1:1] - stopped"));
  auto reloaded = nlohmann::json::parse(Data(Request("GET", "")));
  EXPECT_EQ(reloaded[0]["id"], 2);
  EXPECT_EQ(reloaded[0]["sendOutThreshold"]["mode"], "");

  Write(File(), "not json");
  ASSERT_TRUE(worker_->ReloadPluginsOfConnection("voq-1"));
  EXPECT_TRUE(Logged("load conf[" + File().string() + "] context failed, err:invalid JSON text"));
  EXPECT_EQ(Data(Request("GET", "")), "[]");

  ASSERT_TRUE(worker_->DelPluginsOfConnection("voq-1"));
  EXPECT_FALSE(fs::exists(File()));
  ASSERT_TRUE(worker_->DelPluginsOfConnection("voq-1"));
  ASSERT_TRUE(worker_->ReloadPluginsOfConnection("voq-1"));
  EXPECT_TRUE(Logged("connection:voq-1 messages is not found"));

  // The reload route reads every file again.
  Write(File("voq-9"), "[" + Group(3, false) + "]");
  EXPECT_EQ(Data(Request("GET", "", "", "voq-9")), "[]");
  EXPECT_EQ(Request("PUT", "/restart", "", "").status, 200);
  EXPECT_EQ(IDs(Request("GET", "", "", "voq-9")), (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace voq::plugin::message
