// The plugin's HTTP API, served on a Unix socket behind the recovery middleware as the worker
// serves it, and driven with libcurl.
#include "plugin/devicedb/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/pkg/share/utils/transfer.h"
#include "internal/base/file.h"
#include "internal/server/server.h"
#include "internal/web/test_client.h"
#include "plugin/devicedb/conf.h"
#include "plugin/devicedb/private_folder.h"
#include "plugin/devicedb/test_platform.h"

namespace voq::plugin::devicedb {
namespace {

using voq::internal::base::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::task::Context;
using testing::support::Eventually;

// Call puts this prefix before its path, so an empty path addresses the group itself, where a
// whole setting is read and stored.
constexpr std::string_view kGroup = "/api/v1/remotectl/plugins/devicedb";

// A connection with one table "voq" whose property "status" is reported whole under "status".
Setting Twin(const std::string& id, bool enable) {
  // The property is read and written at the same path. With the empty source path of its selection
  // the value is wrapped whole, so {"state":"idle"} is reported as {"status":{"state":"idle"}}.
  Setting setting;
  setting.ConnectionID = id;
  setting.Enable = enable;
  setting.SkipFirstComplete = true;
  setting.Properties = std::vector<PropertyTable>{
      {.Name = "voq",
       .Properties = std::vector<Property>{{.Name = "status",
                                            .EventKey = "voq/updateStatus",
                                            .Desired = {.Path = "voq/status", .Method = "PUT"},
                                            .Source = {.Path = "voq/status", .Method = "GET"}}}}};
  setting.Selections = Selection{
      {"voq", std::map<std::string, PathList>{{"status", std::vector<RelativePath>{{.ReportedPath = "status"}}}}}};
  return setting;
}

// The compact form is what the routes answer; the stored file holds the same document indented.
std::string Text(const Setting& setting) {
  return CompactText(ToJSON(setting));
}

// Members are written in sorted order, "code" before "message", which lets the tests compare the
// whole body as text.
std::string ErrorBody(const std::string& message) {
  return nlohmann::json{{"error", {{"code", 400}, {"message", message}}}}.dump();
}

// Serves the routes on a socket while leaving the plugin's start to each test, so that a test can
// lay out stored settings and folders first. The worker and the context are declared before the
// plugin and so outlive it, which matters because the plugin keeps a reference to the worker.
class PluginRoutesTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base goes first, because the platform and the folder used below are inherited from it.
    PlatformTest::SetUp();
    platform().properties().set("voq/status", R"({"state":"idle"})");
    router_ = std::make_shared<internal::web::Router>();
    router_->set_request_log(false);
    router_->use(internal::server::Recovery());
    server_ = std::make_unique<internal::web::Server>(router_);
    socket_ = folder_ + "/api.sock";
    ASSERT_TRUE(server_->listen_unix(socket_, 0600));
    server_->start();
  }
  void TearDown() override {
    // The plugin stops while the server still stands, and the base's parts go last.
    StopPlugin();
    (void)server_->shutdown(Context::WithTimeout(Context::Background(), 10s));
    server_.reset();
    PlatformTest::TearDown();
  }

  // The folder, the retry pause and the logger given in the options are overwritten here; the
  // clear delay is kept. Without routes the shared router stays as it is, for a second plugin
  // started in the same test.
  void StartPlugin(bool routes = true, PluginOptions options = {}) {
    options.downloadFolder = folder_ + "/cloud";
    // Far shorter than the default of five seconds, so a stream that has to be retried does not
    // hold up a test.
    options.eventRetry = 100ms;
    options.log = log_;
    plugin_ = std::make_shared<Plugin>(ctx_, worker_, options);
    ASSERT_TRUE(plugin_->Start());
    if (routes) {
      ASSERT_TRUE(plugin_->InitAPIs(*router_));
    }
  }
  void StopPlugin() {
    // Does nothing when no plugin was started or the test has already dropped it.
    if (plugin_) (void)plugin_->Stop(Context::Background());
  }

  // A request on the plugin's group; the header is left out when no id is given.
  internal::web::testing::Reply Call(std::string_view method, std::string_view path, std::optional<std::string> id,
                                     std::string_view body = {}) {
    std::vector<std::string> headers;
    // Three cases differ: no id sends no header, an empty id sends the header without a value,
    // another id sends it with one. libcurl needs the semicolon form for the empty value, since a
    // bare "connectionid:" would leave the header out.
    if (id) headers.push_back(id->empty() ? "connectionid;" : "connectionid: " + *id);
    auto client = internal::web::testing::Client::Unix(socket_);
    return client.request(method, std::string(kGroup) + std::string(path), body, headers);
  }
  // A missing file reads as an empty text.
  std::string StoredFile(const std::string& id) { return ReadFile(folder_ + "/twin/" + id + ".json").value_or(""); }

  RecordingWorker worker_;
  internal::task::ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::shared_ptr<internal::web::Router> router_;
  std::unique_ptr<internal::web::Server> server_;
  std::string socket_;
  std::shared_ptr<Plugin> plugin_;
};

TEST_F(PluginRoutesTest, EveryFailureAnswers400WithItsTextAndChangesNothing) {
  StartPlugin();
  // One running connection is the baseline: its file and its single open stream must be the same
  // after all the refused requests.
  ASSERT_EQ(Call("PUT", "", "voq-1", Text(Twin("voq-1", true))).status, 200);
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  const std::string stored = StoredFile("voq-1");

  Setting other = Twin("voq-2", true);
  const std::string bad_selection = R"({"voq":{"nope":[]}})";
  struct Case {
    std::string method, path;
    std::optional<std::string> id;
    std::string body, message;
  };
  std::vector<Case> cases;
  // On these ten routes a missing and an empty header are refused alike. The /onchange route is
  // left out because it takes no connection id.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                                                     {"PUT", ""},
                                                                                     {"GET", "/source"},
                                                                                     {"PUT", "/source"},
                                                                                     {"GET", "/properties"},
                                                                                     {"PUT", "/properties"},
                                                                                     {"PUT", "/test"},
                                                                                     {"PUT", "/reported"},
                                                                                     {"PUT", "/custom/reported"},
                                                                                     {"PUT", "/clear"}}) {
    cases.push_back({method, path, std::nullopt, "[]", "Need input connectionID"});
    cases.push_back({method, path, "", "[]", "Need input connectionID"});
  }
  // Routes that need a known connection. A PUT on the group creates one, /clear and
  // /custom/reported accept an unknown id, and /reported has its own message, checked further
  // down.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                                                     {"GET", "/source"},
                                                                                     {"PUT", "/source"},
                                                                                     {"GET", "/properties"},
                                                                                     {"PUT", "/properties"},
                                                                                     {"PUT", "/test"}}) {
    cases.push_back({method, path, "voq-9", "[]", "connectionID is not exist"});
  }
  // The inner text is taken from the decoder itself, so the test fixes the wrapping and not the
  // decoder's wording.
  cases.push_back({"PUT", "", "voq-1", "[]", "invalid payload, err:" + DecodeSetting("[]").error().message()});
  // The body carries the same id as the header, so the refusal comes from the name rule and not
  // from the comparison of the two. "a/b" breaks it with the slash, ".json" with its first
  // character and its ending.
  for (const std::string id : {"a/b", ".json"}) {
    cases.push_back({"PUT", "", id, Text(Twin(id, true)),
                     R"(invalid payload, err:connectionID ")" + id +
                         R"(" must be one name of letters, digits, '.', '_' and '-' that begins with a letter or a )"
                         R"(digit and holds no ".json")"});
  }
  cases.push_back({"PUT", "", "voq-1", Text(other),
                   R"(invalid payload, err:connectionID "voq-2" differs from the header's "voq-1")"});
  cases.push_back(
      {"PUT", "/source", "voq-1", "{}", "invalid payload, err:" + DecodePropertyTables("{}").error().message()});
  cases.push_back(
      {"PUT", "/properties", "voq-1", "[]", "invalid payload, err:" + DecodeSelection("[]").error().message()});
  // This selection decodes well but names a property that the stored table "voq" does not have.
  cases.push_back({"PUT", "/properties", "voq-1", bad_selection, "invalid payload, err:invalid selection[voq:nope]"});
  cases.push_back(
      {"PUT", "/reported", "voq-9", "", "reported failed, err:reported all failed, connectionID:voq-9 is not found"});
  // The text after "err:" begins with a space on this route, unlike on the others.
  cases.push_back({"PUT", "/clear", "voq-1", "not json",
                   "invalid payload, err: " + corvane::pkg::share::utils::DecodeJSON("not json").error().message()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " id=" + c.id.value_or("(none)") + " body=" + c.body);
    const auto reply = Call(c.method, c.path, c.id, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, ErrorBody(c.message));
  }
  // The worker refuses its next report, and the route passes the reason on to the caller.
  worker_.FailNext();
  const auto refused = Call("PUT", "/custom/reported", "voq-1", "x");
  EXPECT_EQ(refused.body, ErrorBody("reported all properties failed, error:reported queue closed"));

  EXPECT_EQ(StoredFile("voq-1"), stored);
  EXPECT_FALSE(fs::exists(folder_ + "/twin/voq-2.json"));
  EXPECT_EQ(Call("GET", "", "voq-2").body, ErrorBody("connectionID is not exist"));
  // One stream opened in total and one still open: the client of voq-1 was neither stopped nor
  // replaced in between. The refused report does not appear among the worker's reports either.
  EXPECT_EQ(platform().core_db().opened_streams(), 1u);
  EXPECT_EQ(platform().core_db().open_streams(), 1u);
  EXPECT_TRUE(worker_.Reports().empty());
}

TEST_F(PluginRoutesTest, PutOnTheGroupPathStoresStartsAndWithoutEnableStops) {
  StartPlugin();
  const Setting setting = Twin("voq-1", true);
  const auto created = Call("PUT", "", "voq-1", Text(setting));
  EXPECT_EQ(created.status, 200);
  // The answer holds the setting as stored, and the GET further down must give the very same text.
  EXPECT_EQ(created.body, R"({"data":)" + Text(setting) + "}");
  EXPECT_EQ(StoredFile("voq-1"), IndentedText(ToJSON(setting)));
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  EXPECT_EQ(Call("GET", "", "voq-1").body, created.body);
  // These two routes give one part of the stored setting each, the tables and the selections.
  EXPECT_EQ(Call("GET", "/source", "voq-1").body, R"({"data":)" + CompactText(ToJSON(setting.Properties)) + "}");
  EXPECT_EQ(Call("GET", "/properties", "voq-1").body, R"({"data":)" + CompactText(ToJSON(setting.Selections)) + "}");

  // Without "enable" the setting is stored disabled and the running client stops.
  auto without_enable = ToJSON(setting);
  // The member is taken out, not set to false, to show that its absence counts as disabled.
  without_enable.erase("enable");
  Setting disabled = setting;
  disabled.Enable = false;
  const auto stopped = Call("PUT", "", "voq-1", without_enable.dump());
  EXPECT_EQ(stopped.body, R"({"data":)" + Text(disabled) + "}");
  // The platform notices the closed stream a little after the answer, so this waits instead of
  // checking once.
  EXPECT_TRUE(Eventually([&] { return platform().core_db().open_streams() == 0; }));
  EXPECT_EQ(StoredFile("voq-1"), IndentedText(ToJSON(disabled)));
  // Still one stream opened, so the disabled setting did not start a new client.
  EXPECT_EQ(platform().core_db().opened_streams(), 1u);

  // A setting without tables reads back as null.
  ASSERT_EQ(Call("PUT", "", "empty", Text(Setting{.ConnectionID = "empty"})).status, 200);
  EXPECT_EQ(Call("GET", "/source", "empty").body, R"({"data":null})");
  EXPECT_EQ(Call("GET", "/properties", "empty").body, R"({"data":null})");
}

TEST_F(PluginRoutesTest, PutSourceAndPropertiesReplaceTheRunningClient) {
  StartPlugin();
  ASSERT_EQ(Call("PUT", "", "voq-1", Text(Twin("voq-1", true))).status, 200);
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));

  // New tables: the client is replaced; selections that match no table any more stay.
  const std::string tables =
      R"([{"name":"net","properties":[{"name":"wan","eventKey":"net/wan","source":{"path":"net/wan","method":"GET"}}]}])";
  // The tables change and nothing else does; the selections still name "voq", which the new tables
  // no longer hold.
  Setting expected = Twin("voq-1", true);
  expected.Properties = *DecodePropertyTables(tables);
  const auto source = Call("PUT", "/source", "voq-1", tables);
  EXPECT_EQ(source.body, R"({"data":)" + Text(expected) + "}");
  EXPECT_EQ(StoredFile("voq-1"), IndentedText(ToJSON(expected)));
  // The second stream belongs to the new client. Once the old one has closed its own, a single
  // stream stays open.
  ASSERT_TRUE(Eventually([&] { return platform().core_db().opened_streams() == 2; }));
  EXPECT_TRUE(Eventually([&] { return platform().core_db().open_streams() == 1; }));

  // A selection that names a missing property leaves the running client alone.
  EXPECT_EQ(Call("PUT", "/properties", "voq-1", R"({"net":{"lan":[]}})").status, 400);
  EXPECT_EQ(platform().core_db().opened_streams(), 2u);
  EXPECT_EQ(platform().core_db().open_streams(), 1u);

  const std::string selection = R"({"net":{"wan":[{"source":"","reportedPath":"wan","desiredPath":"wan"}]}})";
  // The sent selections take the place of the stored ones and are not merged, so the entry for
  // "voq" is gone.
  expected.Selections = *DecodeSelection(selection);
  const auto properties = Call("PUT", "/properties", "voq-1", selection);
  // This route answers with the selections alone, while the one for the tables answers with the
  // whole setting.
  EXPECT_EQ(properties.body, R"({"data":)" + CompactText(ToJSON(expected.Selections)) + "}");
  EXPECT_EQ(StoredFile("voq-1"), IndentedText(ToJSON(expected)));
  ASSERT_TRUE(Eventually([&] { return platform().core_db().opened_streams() == 3; }));
  EXPECT_TRUE(Eventually([&] { return platform().core_db().open_streams() == 1; }));
}

TEST_F(PluginRoutesTest, ASettingThatCannotBeStoredChangesNothing) {
  StartPlugin();
  // A folder where the file belongs makes the write fail.
  fs::create_directories(folder_ + "/twin/voq-1.json");
  // A file cannot be renamed onto a folder, and the error text below begins with that failed
  // rename.
  const auto refused = Call("PUT", "", "voq-1", Text(Twin("voq-1", true)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find(R"("message":"rename )"), std::string::npos) << refused.body;
  // The write comes before the client table changes, so the failed setting leaves no connection
  // behind and no stream was opened for it.
  EXPECT_EQ(Call("GET", "", "voq-1").body, ErrorBody("connectionID is not exist"));
  EXPECT_EQ(platform().core_db().opened_streams(), 0u);
}

TEST_F(PluginRoutesTest, OnchangeReportsForEveryEnabledConnection) {
  StartPlugin();
  // Two enabled connections and a disabled one, all with the same tables, so that one event
  // matches each of them.
  for (const auto& [id, enable] :
       std::vector<std::pair<std::string, bool>>{{"voq-1", true}, {"voq-2", true}, {"voq-3", false}}) {
    ASSERT_EQ(Call("PUT", "", id, Text(Twin(id, enable))).status, 200);
  }
  // The slash of the event key is sent as %2F and must be decoded before it is compared. No header
  // goes along, because the event concerns all connections.
  const auto changed = Call("PUT", "/onchange?name=voq&eventKey=voq%2FupdateStatus", std::nullopt);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "");
  // Checked without waiting: the reports are out by the time the answer arrives. They follow the
  // order in which the connections were stored.
  ASSERT_EQ(worker_.Reports().size(), 2u);
  EXPECT_EQ(worker_.Reports()[0], std::make_pair(std::string("voq-1"), std::string(R"({"status":{"state":"idle"}})")));
  EXPECT_EQ(worker_.Reports()[1].first, "voq-2");

  // Without an event key only a property without one could match; a table name matches exactly.
  platform().properties().set("voq/status", R"({"state":"busy"})");
  EXPECT_EQ(Call("PUT", "/onchange?name=voq", std::nullopt).status, 200);
  EXPECT_EQ(Call("PUT", "/onchange?name=VOQ&eventKey=voq/updateStatus", std::nullopt).status, 200);
  EXPECT_EQ(worker_.Reports().size(), 2u);
}

TEST_F(PluginRoutesTest, TestReportedAndCustomReported) {
  StartPlugin();
  // The connection is disabled, yet testing and forced reporting work, since neither needs a
  // running client.
  ASSERT_EQ(Call("PUT", "", "voq-1", Text(Twin("voq-1", false))).status, 200);

  // The test route returns the fragment that a report would carry and sends nothing to the worker.
  EXPECT_EQ(Call("PUT", "/test", "voq-1").body, R"({"data":{"status":{"state":"idle"}}})");
  EXPECT_TRUE(worker_.Reports().empty());

  // A forced report goes out even when it equals the last one.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(Call("PUT", "/reported", "voq-1").body, R"({"data":"ok"})");
  ASSERT_EQ(worker_.Reports().size(), 2u);
  // The second report equals the first and still went out.
  EXPECT_EQ(worker_.Reports()[1].second, R"({"status":{"state":"idle"}})");

  // Any text goes to the worker as it is, for any connection id.
  const auto custom = Call("PUT", "/custom/reported", "nosuch", "not json");
  EXPECT_EQ(custom.body, R"({"data":"send success"})");
  ASSERT_EQ(worker_.Reports().size(), 3u);
  EXPECT_EQ(worker_.Reports()[2], std::make_pair(std::string("nosuch"), std::string("not json")));
}

TEST_F(PluginRoutesTest, ClearAnswersAtOnceAndReportsEachNameAboutTwoSecondsLater) {
  StartPlugin();
  // Taken before the request, so the measured time covers the whole delay.
  const auto started = std::chrono::steady_clock::now();
  // No connection voq-7 was stored; clearing does not ask for one.
  const auto cleared = Call("PUT", "/clear", "voq-7", R"(["a","b"])");
  EXPECT_EQ(cleared.body, R"({"data":"ok"})");
  EXPECT_TRUE(worker_.Reports().empty());
  ASSERT_TRUE(worker_.WaitReports(2));
  // The plugin runs with its default clear delay of two seconds, and the bound lies a little below
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  // One document per name, in the order of the payload, not one document with both names.
  EXPECT_EQ(worker_.Reports(),
            (std::vector<std::pair<std::string, std::string>>{{"voq-7", R"({"a":null})"}, {"voq-7", R"({"b":null})"}}));
  EXPECT_TRUE(Logged("[clear], report a : null"));
}

TEST_F(PluginRoutesTest, StartLoadsTheStoredSettingsAndStopStopsTheRunningClients) {
  auto setting = internal::util::GetCloudSetting();
  // Lets stored settings survive the start; the last part of the test turns it off.
  setting.KeepAllTwinConf = true;
  internal::util::SetCloudSettingForTesting(setting);
  fs::create_directories(folder_ + "/twin");
  // The file names "a" and "b" differ from the connection ids, so the ids must come from the
  // content of the files.
  ASSERT_TRUE(saveConf(log_, "a", Twin("voq-1", true)));
  ASSERT_TRUE(saveConf(log_, "b", Twin("voq-2", false)));
  // Another user made the download folder's name first: the plugin's folder is one of its own
  // beside it, and what that user made stays theirs and untouched.
  const std::string foreign = folder_ + "/cloud";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Set separately because the mode given to mkdir is cut by the process's umask.
  ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
  // Giving a folder to another user needs privileges, so the test stops here when it runs without
  // them.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  // Collects the folders that the plugin made. The other user's "cloud" does not match, as it
  // lacks the dot.
  const auto downloads = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("cloud.")) found.push_back(entry.path().string());
    }
    return found;
  };
  StartPlugin();
  EXPECT_TRUE(Logged("connectionID:voq-1 db client started"));
  EXPECT_FALSE(Logged("connectionID:voq-2 db client started"));
  EXPECT_FALSE(Logged("download folder unusable"));
  ASSERT_TRUE(platform().core_db().wait_open(1, 20s));
  // The disabled connection was loaded too and can be read, though it was not started.
  EXPECT_EQ(Call("GET", "", "voq-2").status, 200);
  const auto made = downloads();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(CheckPrivateFolder(made[0]));
  struct stat status {};
  // Reads the entry itself without following a link. Owner and mode are unchanged, so the plugin
  // left this folder alone.
  ASSERT_EQ(::lstat(foreign.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_mode & 0777, 0777u);

  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  EXPECT_TRUE(Logged("connectionID:voq-1 db client stopped"));
  // The disabled client had nothing to close, so no line was logged for it.
  EXPECT_FALSE(Logged("connectionID:voq-2 db client stopped"));
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(Eventually([&] { return platform().core_db().open_streams() == 0; }));
  // Destroys the stopped plugin before a second one starts on the same folder.
  plugin_.reset();

  // By default a start begins without settings.
  setting.KeepAllTwinConf = false;
  internal::util::SetCloudSettingForTesting(setting);
  // Without routes, because the router already has them from the first start. ReportAll is called
  // directly instead.
  StartPlugin(false);
  EXPECT_EQ(plugin_->ReportAll("voq-1").error().message(), "reported all failed, connectionID:voq-1 is not found");
  // The start has also removed the stored file, beyond leaving it unread.
  EXPECT_FALSE(fs::exists(folder_ + "/twin/a.json"));
}

}  // namespace
}  // namespace voq::plugin::devicedb
