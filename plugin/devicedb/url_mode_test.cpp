// URL-mode items through whole desired documents, with the download and upload URLs served by a
// loopback server (the fake platform's application API, which logs what it receives).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane/pkg/share/utils/transfer.h"
#include "internal/base/file.h"
#include "internal/jsonpath/jsonpath.h"
#include "plugin/devicedb/private_folder.h"
#include "plugin/devicedb/test_plugin.h"

namespace voq::plugin::devicedb {
namespace {

using voq::internal::base::ReadFile;

namespace fs = std::filesystem;
namespace jsonpath = internal::jsonpath;
using namespace std::chrono_literals;
using internal::task::Context;
using testing::fakeplatform::Answer;

// The property "apps" exchanged through URLs at the URL-mode path given; the downloaded desired
// document holds its value at that path too, and the uploaded content under "apps".
Setting Apps(const std::string& url_mode_path) {
  // The path serves twice, as the place of the state object in the twin and as the place of the
  // value inside the downloaded document. Reading and writing on the device go through the path
  // "apps" with GET and PUT.
  Setting setting;
  setting.ConnectionID = "voq-1";
  setting.SkipFirstComplete = true;
  setting.Properties =
      std::vector<PropertyTable>{{.Name = "t",
                                  .Properties = std::vector<Property>{{.Name = "apps",
                                                                       .Desired = {.Path = "apps", .Method = "PUT"},
                                                                       .Source = {.Path = "apps", .Method = "GET"}}}}};
  setting.Selections = Selection{
      {"t", std::map<std::string, PathList>{
                {"apps", std::vector<RelativePath>{
                             {.URLModePath = url_mode_path, .ReportedPath = "apps", .DesiredPath = url_mode_path}}}}}};
  return setting;
}

// Runs a desired document through a started plugin and looks at both ends. The platform's
// properties stand for the device's value and record writes to it, its application API serves the
// downloads and takes the uploads, and worker_ keeps the reported documents. A test installs a
// setting, scripts the answers, calls ApplyDesired and then compares these.
class URLModeTest : public StartedPluginTest {
 protected:
  void SetUp() override {
    StartedPluginTest::SetUp();
    // The value the device holds before a test. An upload without a preceding download must carry
    // exactly this list.
    platform().properties().set("apps", R"({"list":[1,2]})");
    base_ = "http://" + platform().app_address();
  }
  void Install(const Setting& setting) {
    // The folder is looked up after each start, because a started plugin makes a new one under a
    // different name.
    StartedPluginTest::Install({setting});
    download_folder_ = DownloadFolder();
  }

  // A desired document holding one state object at files.apps.
  static std::string Desired(const std::string& state) { return R"({"files":{"apps":)" + state + "}}"; }
  // An empty path gives an empty URL rather than the bare server address, so a test can leave out
  // the download or the upload.
  std::string State(const std::string& status, const std::string& desired_path, const std::string& reported_path) {
    return nlohmann::json{{"status", status},
                          {"version", "7"},
                          {"desiredURL", desired_path.empty() ? "" : base_ + desired_path},
                          {"reportedURL", reported_path.empty() ? "" : base_ + reported_path}}
        .dump();
  }
  // The one reported document's state object at files.apps.
  nlohmann::json ReportedState() {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The check on
    // the next line then keeps back() from being called on an empty list.
    EXPECT_EQ(worker_.Reports().size(), 1u);
    if (worker_.Reports().empty()) return nullptr;
    return Decode(worker_.Reports().back().second)["files"]["apps"];
  }
  std::vector<std::string> Uploads() {
    std::vector<std::string> bodies;
    // The route is matched without the query, so a request for /upload?sig=secret is found here
    // too.
    for (const auto& request : platform().app().routes().requests("PUT", "/upload")) bodies.push_back(request.body);
    return bodies;
  }
  std::vector<std::string> DownloadFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(download_folder_)) names.push_back(entry.path().filename());
    return names;
  }

  std::string base_;
  std::string download_folder_;
};

// A "sync" item has no download, so the device's value is uploaded as it stands and nothing is
// written to the device.
TEST_F(URLModeTest, SyncUploadsTheContentOnceAndReportsSuccess) {
  Install(Apps("files.apps"));
  platform().app().script("PUT", "/upload", Answer::Json(200, "{}"));
  const std::string state = State("sync", "", "/upload?sig=secret");
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", Desired(state)));
  // The body holds the value under "apps", the ReportedPath, and not under files.apps, where the
  // state object sits.
  EXPECT_EQ(Uploads(), std::vector<std::string>{R"({"apps":{"list":[1,2]}})"});
  const auto uploads = platform().app().routes().requests("PUT", "/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/upload?sig=secret");
  // put passes no headers, so the upload goes out without a content type.
  EXPECT_EQ(uploads[0].header("Content-Type"), "");
  // The reported object must equal the one received in its version and both URLs, with the status
  // as the one difference.
  auto expected = Decode(state);
  expected["status"] = "success";
  EXPECT_EQ(ReportedState(), expected);
  EXPECT_FALSE(Logged("sig=secret"));

  // A partial document that does not touch the item neither uploads nor reports it.
  worker_.Clear();
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", R"({"other":1})"));
  // The first upload left the item at "success", so it is no longer due and the count stays at
  // one.
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Decode(worker_.Reports().back().second), Decode(R"({"other":"Not Support"})"));
}

// A refused upload does not make ApplyDesired fail. The refusal shows in the item's status and in
// the log, where put has combined the code and the answer's text.
TEST_F(URLModeTest, ARefusedUploadEndsFailWithTheAnswer) {
  Install(Apps("files.apps"));
  platform().app().script("PUT", "/upload", Answer::Text(403, "denied"));
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", Desired(State("sync", "", "/upload"))));
  EXPECT_EQ(ReportedState()["status"], "fail");
  EXPECT_TRUE(Logged("url property:files.apps upload rerported data failed, err:code: 403, message: denied"));
}

// Follows a "created" item all the way: the file is fetched, its list [9] is written to the
// device, the device's value is uploaded and the file is removed.
TEST_F(URLModeTest, CreatedDownloadsAppliesUploadsAndRemovesTheFile) {
  Install(Apps("files.apps"));
  platform().app().script("GET", "/desired", Answer::Json(200, R"({"files":{"apps":{"list":[9]}}})"));
  platform().app().script("PUT", "/upload", Answer::Json(200, "{}"));
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", Desired(State("created", "/desired", "/upload"))));
  const auto writes = platform().properties().writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PUT");
  EXPECT_EQ(Decode(writes[0].body), Decode(R"({"list":[9]})"));
  // The upload shows [9] and not the initial [1,2], which proves that the value was applied before
  // it was read back.
  EXPECT_EQ(Uploads(), std::vector<std::string>{R"({"apps":{"list":[9]}})"});
  EXPECT_EQ(ReportedState()["status"], "success");
  EXPECT_TRUE(DownloadFiles().empty());
  EXPECT_EQ(platform().app().routes().requests("GET", "/desired").size(), 1u);
}

// Each case must end as "fail" without a write to the device, an upload or a leftover file. The
// first three are turned down while the state object is read, the others during the download.
TEST_F(URLModeTest, UnusableStatesAndDownloadsEndFail) {
  struct Case {
    std::string name, url_mode_path, document, logged;
  };
  // The names are more than labels: the check after ReportAll picks its expected status by them,
  // so renaming a case can change what it expects.
  const std::vector<Case> cases = {
      {"no reportedURL", "files.apps", Desired(R"({"status":"created","desiredURL":"http://x/d"})"),
       "url desired input invalid, path: files.apps"},
      {"no status", "files.apps", Desired(R"({"reportedURL":"http://x/r"})"),
       "url desired input invalid, path: files.apps"},
      {"not an object", "files.apps", Desired("5"), "url desired update failed, data: 5, err: "},
      {"a download that is not JSON", "files.apps", Desired(State("created", "/text", "/upload")),
       "url desired download failed, path: files.apps, data: "},
      {"a refused download", "files.apps", Desired(State("created", "/missing", "/upload")),
       "url desired download failed, path: files.apps, data: "},
      {"a path that cannot name a file", "files/apps",
       R"({"files/apps":)" + State("created", "/desired", "/upload") + "}",
       R"(url desired download failed, path: files/apps, err: url mode path "files/apps" cannot name a download file)"},
  };
  platform().app().script("GET", "/text", Answer::Text(200, "not json"));
  platform().app().script("GET", "/missing", Answer::Text(404, "gone"));
  platform().app().script("GET", "/desired", Answer::Json(200, R"({"files":{"apps":{"list":[9]}}})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.Clear();
    // Starting a new plugin for each case keeps the items held by one case from affecting the
    // next.
    Install(Apps(c.url_mode_path));
    ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", c.document));
    ASSERT_EQ(worker_.Reports().size(), 1u);
    const std::string document = worker_.Reports()[0].second;
    EXPECT_EQ(jsonpath::Get(document, c.url_mode_path + ".status").str(), "fail") << document;
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_TRUE(platform().properties().writes().empty());
    EXPECT_TRUE(platform().app().routes().requests("PUT", "/upload").empty());
    EXPECT_TRUE(DownloadFiles().empty());
    // An unusable state object is not held: the item reports an empty placeholder afterwards.
    worker_.Clear();
    ASSERT_TRUE(plugin_->ReportAll("voq-1"));
    const std::string all = worker_.Reports()[0].second;
    // The first three cases were rejected before being stored, so their status is empty here. A
    // failed download had already been stored and keeps its "fail".
    EXPECT_EQ(jsonpath::Get(all, c.url_mode_path + ".status").str(),
              c.name.starts_with("no ") || c.name == "not an object" ? "" : "fail");
    (void)plugin_->Stop(Context::Background());
  }
  // The answer for /desired is scripted and would have succeeded, so the absence of a request
  // shows that the name files/apps was refused before the transfer.
  EXPECT_TRUE(platform().app().routes().requests("GET", "/desired").empty());
}

// Covers a link at the file's name and a link in place of the folder itself. The first must not
// disturb the download, while the second must stop it.
TEST_F(URLModeTest, ThePrivateFolderIsNeverWrittenThroughALink) {
  Install(Apps("files.apps"));
  platform().app().script("GET", "/desired", Answer::Json(200, R"({"files":{"apps":{"list":[9]}}})"));
  platform().app().script("PUT", "/upload", Answer::Json(200, "{}"));
  const std::string target = folder_ + "/target";
  std::ofstream(target) << "keep";

  // A link planted at the download file is replaced, not followed.
  ASSERT_EQ(::symlink(target.c_str(), (download_folder_ + "/twin.desired.files.apps").c_str()), 0);
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", Desired(State("created", "/desired", "/upload"))));
  EXPECT_EQ(ReportedState()["status"], "success");
  EXPECT_EQ(ReadFile(target).value_or(""), "keep");

  // A link in place of the folder makes the folder unusable.
  const std::string elsewhere = folder_ + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(download_folder_);
  fs::create_directory_symlink(elsewhere, download_folder_);
  // ReportedState expects a single report, so the one from the first part is cleared.
  worker_.Clear();
  // The first pass ended as "success", so the same state object is downloaded again instead of
  // being taken as already held.
  ASSERT_TRUE(plugin_->ApplyDesired("voq-1", "", Desired(State("created", "/desired", "/upload"))));
  EXPECT_EQ(ReportedState()["status"], "fail");
  // Besides the failed status, nothing may have been created behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(Logged("is not a private folder"));
}

// Walks a folder through the states the two functions tell apart: newly made, opened to the group,
// closed again, a plain file, a link and a folder of another owner. The rules for file names are
// checked at the end.
TEST(PrivateFolder, OnlyAnOwnFolderClosedToOthersIsUsable) {
  std::string pattern = (fs::temp_directory_path() / "private-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so the pattern must be writable and
  // not a constant.
  const std::string root = ::mkdtemp(pattern.data());
  // The parents a and b do not exist yet, so this also checks that the missing levels are made.
  const std::string folder = root + "/a/b/.cloud";
  ASSERT_TRUE(PreparePrivateFolder(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(CheckPrivateFolder(folder));
  // Adding read and search for the group turns mode 0700 into 0750, which is enough for the folder
  // to be refused.
  fs::permissions(folder, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_FALSE(CheckPrivateFolder(folder));
  ASSERT_TRUE(PreparePrivateFolder(folder));  // closes it again
  EXPECT_TRUE(CheckPrivateFolder(folder));

  std::ofstream(root + "/file") << "x";
  EXPECT_FALSE(PreparePrivateFolder(root + "/file"));
  // The link leads to a folder that is itself usable, so the refusal is due to the link alone.
  fs::create_directory_symlink(folder, root + "/link");
  EXPECT_FALSE(PreparePrivateFolder(root + "/link"));
  EXPECT_FALSE(CheckPrivateFolder(root + "/link"));
  // Giving a folder to another user needs root, so this part is skipped for other users.
  if (::geteuid() == 0) {
    fs::create_directories(root + "/foreign");
    ASSERT_EQ(::chown((root + "/foreign").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(PreparePrivateFolder(root + "/foreign"));
  }
  // A plain name has no separator, backslash or blank and is neither empty nor one of the two dot
  // entries. Dots within a name are fine, as files.apps needs them.
  for (const auto& [name, plain] : std::vector<std::pair<std::string, bool>>{{"files.apps", true},
                                                                             {"a_b-1", true},
                                                                             {"", false},
                                                                             {".", false},
                                                                             {"..", false},
                                                                             {"a/b", false},
                                                                             {"a\\.b", false},
                                                                             {"a b", false}}) {
    EXPECT_EQ(IsPlainFileName(name), plain) << name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace voq::plugin::devicedb
