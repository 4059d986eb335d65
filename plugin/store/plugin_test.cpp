// The store plugin in the real worker: its routes over the worker's HTTP socket, its setting files,
// the monitor and the older layout's upgrade.
#include "plugin/store/plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/web/test_client.h"
#include "plugin/store/setting_file.h"
#include "plugin/store/store_test_fixture.h"
#include "testing/support/planted_files.h"

namespace voq::plugin::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;
using Reply = internal::web::testing::Reply;

constexpr const char* kStores = "/api/v1/remotectl/plugins/stores";

class PluginTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs::create_directories(StoreFolder());
  }

  // Registers the plugin, as the daemon does, and starts the worker.
  void Start() {
    PluginOptions options;
    options.storer = FastOptions();
    worker_->AddPlugin("store", [&](const internal::task::ContextPtr& ctx, types::RemoteWorker& worker) {
      return NewWithOptions(ctx, worker, options);
    });
    plugin_ = worker_->GetPlugin("store");
    StartWorker();
    // The worker waits for its socket file only so long: under load the first request may come
    // before the server listens.
    ASSERT_TRUE(Eventually([&] { return Request("GET", kStores, "", "").status != 0; }));
  }

  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& connection = "voq-1") {
    auto client = internal::web::testing::Client::Unix(internal::util::GetCloudSetting().UnixSock);
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!connection.empty()) headers.push_back("connectionid: " + connection);
    return client.request(method, path, body, headers);
  }
  // The "data" of a 200 reply as text.
  std::string Data(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return "";
    return body["data"].dump();
  }
  [[nodiscard]] fs::path StoreFolder() const { return folder() / "conf" / "store"; }
  static std::string ReadAll(const fs::path& path) {
    auto text = ReadFile(path.string());
    return text ? *text : "";
  }
  std::string Disks() const {
    return R"([{"name":"Data","mount":")" + (folder() / "disk").string() +
           R"(","device":"/dev/fake0","total":8000000000,"free":6000000000,"used":2000000000,"percent":25,)"
           R"("tags":{"used":"2GB","free":"6GB","percent":"25%"}}])";
  }
  std::vector<pkg::ipc::MonitorResponse> Monitor() { return plugin_->GetMonitor(); }

  std::shared_ptr<types::Plugin> plugin_;
};

TEST_F(PluginTest, GetAnswersTheDefaultsWithTheDevicesDisks) {
  Start();
  EXPECT_EQ(Data(Request("GET", kStores)),
            R"({"enable":false,"targetDiskName":"","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,)"
            R"("dropBehavior":"oldest","disks":)" +
                Disks() + "}");

  for (const auto& [connection, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "Need input connectionID"}, {"../x", "invalid connectionID"}, {"..", "invalid connectionID"}}) {
    auto reply = Request("GET", kStores, "", connection);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":{"code":400,"message":")" + text + R"("}})");
  }

  // The platform down: only the disks are missing.
  platform_.platform().core().script("GET", "/api/v1/device/general",
                                     ::voq::testing::fakeplatform::Answer::Json(500, "{}"));
  EXPECT_EQ(Data(Request("GET", kStores)),
            R"({"enable":false,"targetDiskName":"","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,)"
            R"("dropBehavior":"oldest","disks":null})");
}

TEST_F(PluginTest, PutWritesTheFileAndRunsOrStopsTheEngine) {
  Start();
  const std::string enabled =
      R"({"enable": true, "targetDiskName": "Data", "desiredDiskCacheSizeMB": 10, "timeToLiveSec": 7200, "dropBehavior": "oldest"})";
  EXPECT_EQ(Data(Request("PUT", kStores, enabled)),
            R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,"timeToLiveSec":7200,)"
            R"("dropBehavior":"oldest","disks":)" +
                Disks() + "}");
  const fs::path file = StoreFolder() / "voq-1.json";
  EXPECT_EQ(ReadAll(file),
            "{\n  \"enable\": true,\n  \"targetDiskName\": \"Data\",\n  \"desiredDiskCacheSizeMB\": 10,\n"
            "  \"timeToLiveSec\": 7200,\n  \"dropBehavior\": \"oldest\",\n  \"disks\": null\n}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ASSERT_TRUE(Eventually([&] { return fs::exists(DatabaseFile()); })) << "the engine runs";
  ASSERT_EQ(Monitor().size(), 1u);

  // The same body disabled: the engine stops and the database on that disk goes.
  std::string disabled = enabled;
  disabled.replace(disabled.find("true"), 4, "false");
  EXPECT_NE(Data(Request("PUT", kStores, disabled)), "");
  EXPECT_FALSE(fs::exists(DatabaseFile()));
  EXPECT_TRUE(Monitor().empty());

  // Enabled again, then {"enable": false} alone: it names no disk, so the file stays.
  EXPECT_NE(Data(Request("PUT", kStores, enabled)), "");
  ASSERT_TRUE(Eventually([&] { return fs::exists(DatabaseFile()); }));
  EXPECT_EQ(Data(Request("PUT", kStores, R"({"enable": false})")),
            R"({"enable":false,"targetDiskName":"","desiredDiskCacheSizeMB":0,"timeToLiveSec":0,"dropBehavior":"",)"
            R"("disks":)" +
                Disks() + "}");
  EXPECT_TRUE(fs::exists(DatabaseFile()));
  EXPECT_TRUE(Logged("stopped"));
}

TEST_F(PluginTest, PutTakesValuesAsSentAndRefusesBadInput) {
  Start();
  EXPECT_EQ(Data(Request("PUT", kStores,
                         R"({"enable":false,"desiredDiskCacheSizeMB":0,"dropBehavior":"sometimes",)"
                         R"("sendDelayMillsecond":100,"connectionID":"other","disks":[]})")),
            R"({"enable":false,"targetDiskName":"","desiredDiskCacheSizeMB":0,"timeToLiveSec":0,)"
            R"("dropBehavior":"sometimes","disks":)" +
                Disks() + R"(,"sendDelayMillsecond":100})");
  EXPECT_NE(ReadAll(StoreFolder() / "voq-1.json").find("\"disks\": [],\n  \"sendDelayMillsecond\": 100\n}"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(StoreFolder() / "other.json"));

  struct Case {
    std::string connection;
    std::string body;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "{}", "Need input connectionID"},
           {"a/b", "{}", "invalid connectionID"},
           // Written as ".json.json", it read back as the id "" at the next start.
           {".json", "{}", "invalid connectionID"},
           {"a.json", "{}", "invalid connectionID"},
           {"voq-1", "", "unexpected end of JSON input"},
           {"voq-1", R"({"enable":"yes"})",
            "json: cannot unmarshal string into Go struct field StorerConfEntry.enable of type bool"},
           {"voq-1", R"({"timeToLiveSec":1.5})",
            "json: cannot unmarshal number 1.5 into Go struct field StorerConfEntry.timeToLiveSec of type int"},
           // Read as false, null would switch the store off and remove its database.
           {"voq-1", R"({"enable":null,"targetDiskName":"Data","desiredDiskCacheSizeMB":10})",
            "json: cannot unmarshal null into Go struct field StorerConfEntry.enable of type bool"},
           {"voq-1", R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":"10"})",
            "json: cannot unmarshal string into Go struct field StorerConfEntry.desiredDiskCacheSizeMB of type int"},
           // A cap below 1 MB drops every stored message at once.
           {"voq-1", R"({"enable":false,"desiredDiskCacheSizeMB":-1})",
            "invalid desiredDiskCacheSizeMB:-1, a size cannot be negative"},
           {"voq-1", R"({"enable":true,"targetDiskName":"Data"})",
            "invalid desiredDiskCacheSizeMB:0, an enabled store needs 1 or more"},
           // Found by fuzzing: each once answered 500, or was taken for a setting it was not.
           {"voq-1", R"({"enable":true,"desiredDiskCacheSizeMB":1e400})", "number overflow parsing '1e400'"},
           {"voq-1", std::string("{\"enable\":true}\0", 16), "invalid character '\\x00' after top-level value"},
           {"voq-1", "\xEF\xBB\xBF{\"enable\":true}", "invalid character 'ï' looking for beginning of value"}}) {
    auto reply = Request("PUT", kStores, c.body, c.connection);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("/error/message"_json_pointer, ""), c.message);
  }
  auto reply = Request("PUT", kStores, "not json");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("parse error"), std::string::npos) << reply.body;
  EXPECT_NE(ReadAll(StoreFolder() / "voq-1.json").find("sometimes"), std::string::npos) << "unchanged";
  EXPECT_FALSE(fs::exists(StoreFolder() / ".json.json"));
}

// A body that is JSON but no object once read as a setting with every key absent: the store was
// switched off, and what it had acknowledged as stored stayed behind in an idle file.
TEST_F(PluginTest, ABodyThatIsNoObjectChangesNothing) {
  const std::string enabled = R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10})";
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-1.json").string(), enabled));
  Start();
  ASSERT_EQ(Monitor().size(), 1u);
  for (const auto& [body, kind] : std::vector<std::pair<std::string, std::string>>{{"null", "null"},
                                                                                   {"[]", "array"},
                                                                                   {R"([{"enable":false}])", "array"},
                                                                                   {"0", "number 0"},
                                                                                   {R"("off")", "string"},
                                                                                   {"false", "bool"}}) {
    const auto reply = Request("PUT", kStores, body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("/error/message"_json_pointer, ""),
              "json: cannot unmarshal " + kind + " into Go value of type store.StorerConfEntry");
  }
  EXPECT_EQ(Monitor().size(), 1u) << "the store still runs";
  EXPECT_EQ(ReadAll(StoreFolder() / "voq-1.json"), enabled);
}

// A disk that no disk of the device has is taken (it may come later), and the store that cannot
// start says why at warning level, once, naming the disks there are.
TEST_F(PluginTest, AStoreOnADiskNoneHasSaysWhyItDoesNotStart) {
  Start();
  EXPECT_EQ(Request("PUT", kStores, R"({"enable":true,"targetDiskName":"Nope","desiredDiskCacheSizeMB":10})").status,
            200);
  const std::string why =
      "store cannot start, trying again every 100ms, err:empty store path of storage:Nope, no "
      "disk has that name, the device's disks: Data";
  ASSERT_TRUE(Eventually([&] { return LoggedTimes("failed to connect database") >= 3; }));
  EXPECT_EQ(LoggedTimes(why), 1u);
}

// What a local user can plant in the store's folder, which is open to the group: a pipe, a link to
// /dev/zero, a huge file, a folder and a socket under setting-file names. Neither the start nor a
// restart waits on, follows or reads them: each is named in the log and skipped, and the real
// setting runs beside them.
TEST_F(PluginTest, WhatTheGroupPlantsInTheFolderIsNamedAndSkipped) {
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-1.json").string(),
                              R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10})"));
  ASSERT_TRUE(::voq::testing::support::PlantNonFiles(StoreFolder().string()));
  Start();
  EXPECT_EQ(Monitor().size(), 1u);
  for (const auto& name : ::voq::testing::support::PlantedFileNames()) {
    EXPECT_EQ(LoggedTimes("skip store&forward conf, err:read " + (StoreFolder() / name).string()), 1u) << name;
  }
  EXPECT_EQ(Request("PUT", std::string(kStores) + "/restart", "", "").status, 200);
  EXPECT_EQ(Monitor().size(), 1u);
  EXPECT_EQ(LoggedTimes("skip store&forward conf, err:read " + (StoreFolder() / "fifo.json").string()), 2u);
}

TEST_F(PluginTest, FailedWriteChangesNothing) {
  Start();
  fs::create_directories(StoreFolder() / "voq-2.json");  // the file's place is taken
  auto reply =
      Request("PUT", kStores, R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10})", "voq-2");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("voq-2.json"), std::string::npos) << reply.body;
  EXPECT_TRUE(Monitor().empty()) << "no engine was made";
  EXPECT_EQ(Data(Request("GET", kStores, "", "voq-2")).find(R"("enable":true)"), std::string::npos);
}

TEST_F(PluginTest, MonitorReportsEachEnabledStoreInIdOrder) {
  for (const auto& [id, body] : std::vector<std::pair<std::string, std::string>>{
           {"voq-2", R"({"enable":true,"targetDiskName":"","desiredDiskCacheSizeMB":3})"},
           {"voq-1", R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10})"},
           {"voq-3", R"({"enable":false,"targetDiskName":"Data"})"}}) {
    ASSERT_TRUE(WriteFileAtomic((StoreFolder() / (id + ".json")).string(), body));
  }
  Start();
  auto& connection = Connect();
  ASSERT_TRUE(Eventually([&] { return connection.Registered(); }));
  // The store is ready once the answer to its registration has reached it: a message handed back
  // before then would arrive where it waits for that answer.
  ASSERT_TRUE(Eventually([&] {
    const auto reports = Monitor();
    return !reports.empty() && reports[0].items_size() > 2 && reports[0].items(2).stringdata() == "ready";
  }));
  // A message of now: an old one would meet the time-to-live purge (7200 s here) before the look.
  ASSERT_TRUE(connection.HandBack(testing::Message(5, NowMs(), "kept")));
  ASSERT_TRUE(Eventually([&] { return StoredIDs() == std::vector<std::int64_t>{5}; }));

  const auto reports = Monitor();
  ASSERT_EQ(reports.size(), 2u);
  const std::vector<std::tuple<std::string, std::string, std::string>> shape = {
      {"store id", "integerValue", ""},
      {"connection id", "stringValue", ""},
      {"connection state", "enumValue", ""},
      {"memory buffer size", "integerValue", "0"},
      {"database count", "integerValue", ""},
      {"database size", "integerValue", "10000000"},
      {"database head message time", "stringValue", ""}};
  const auto& first = reports[0];
  EXPECT_EQ(first.name(), "store");
  EXPECT_EQ(first.type(), "plugin");
  ASSERT_EQ(first.items_size(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(first.items(i).name(), std::get<0>(shape[i]));
    EXPECT_EQ(first.items(i).type(), std::get<1>(shape[i]));
    EXPECT_EQ(first.items(i).description(), std::get<2>(shape[i])) << i;
  }
  EXPECT_EQ(first.items(0).intdata(), 1);
  EXPECT_EQ(first.items(1).stringdata(), "voq-1");
  EXPECT_EQ(first.items(2).stringdata(), "ready");
  EXPECT_GT(first.items(5).intdata(), 0);
  // An enabled store without a disk has no database.
  const auto& second = reports[1];
  EXPECT_EQ(second.items(0).intdata(), 2);
  EXPECT_EQ(second.items(1).stringdata(), "voq-2");
  EXPECT_EQ(second.items(4).intdata(), 0);
  EXPECT_EQ(second.items(5).intdata(), 0);
  EXPECT_EQ(second.items(5).description(), "0");
  EXPECT_EQ(second.items(6).stringdata(), "Jan  1 00:00:00");
}

TEST_F(PluginTest, UpgradeSplitsTheOlderFileIntoOneFilePerConnection) {
  const fs::path old_file = folder() / "conf" / "store.json";
  {
    std::ofstream out(old_file);
    out << R"({"storers":[{"connectionID":"voq-1","enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":5,)"
           R"("timeToLiveSec":60,"dropBehavior":"newest"},{"connectionID":"voq-2","enable":false},)"
           R"({"connectionID":"../escape","enable":true}]})";
  }
  Start();
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(ReadAll(StoreFolder() / "voq-1.json"),
            "{\n  \"connectionID\": \"voq-1\",\n  \"enable\": true,\n  \"targetDiskName\": \"Data\",\n"
            "  \"desiredDiskCacheSizeMB\": 5,\n  \"timeToLiveSec\": 60,\n  \"dropBehavior\": \"newest\",\n"
            "  \"disks\": null\n}");
  EXPECT_TRUE(fs::exists(StoreFolder() / "voq-2.json"));
  EXPECT_FALSE(fs::exists(folder() / "conf" / "escape.json"));
  // The files are read at start: voq-1 runs.
  EXPECT_EQ(Data(Request("GET", kStores)).substr(0, 68),
            R"({"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":5,"t)");
  ASSERT_EQ(Monitor().size(), 1u);
}

TEST_F(PluginTest, RestartDeleteAndRestartConnection) {
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-1.json").string(), R"({"enable":true,"targetDiskName":"Data"})"));
  Start();
  ASSERT_EQ(Monitor().size(), 1u);

  // Files changed behind the plugin's back are read by PUT /restart.
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-2.json").string(), R"({"enable":true})"));
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-3.json").string(), "broken"));
  // A number past a double once aborted the daemon at every start: such a file is skipped.
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-4.json").string(), R"({"enable":true,"timeToLiveSec":1e400})"));
  auto reply = Request("PUT", std::string(kStores) + "/restart", "", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Monitor().size(), 2u);
  EXPECT_TRUE(Logged("load conf context failed, err:number overflow parsing '1e400'"));

  // RestartConnection reads the file again.
  ASSERT_TRUE(WriteFileAtomic((StoreFolder() / "voq-2.json").string(), R"({"enable":false})"));
  ASSERT_TRUE(plugin_->RestartConnection("voq-2"));
  EXPECT_EQ(Monitor().size(), 1u);
  ASSERT_TRUE(plugin_->RestartConnection("unknown"));

  // DeleteConnection stops the engine and removes its file; the database stays.
  ASSERT_TRUE(Eventually([&] { return fs::exists(DatabaseFile()); }));
  ASSERT_TRUE(plugin_->DeleteConnection("voq-1"));
  EXPECT_FALSE(fs::exists(StoreFolder() / "voq-1.json"));
  EXPECT_TRUE(fs::exists(DatabaseFile()));
  EXPECT_TRUE(Monitor().empty());
  ASSERT_TRUE(plugin_->DeleteConnection("voq-1"));
}

}  // namespace
}  // namespace voq::plugin::store
