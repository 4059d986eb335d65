// Configuration export and import as the cloud's commands "voq-export" and "voq-import" reach them:
// DirectCmd, the worker's relay to the command routes, the real twin plugin's complete document,
// the fake platform's configuration archive, and the cloud's places on the URL server over plain
// HTTP and HTTPS.
#include "pkg/voq/system/configuration_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>

#include "internal/base/file.h"
#include "pkg/voq/system/test_fixture.h"
#include "testing/fakeplatform/raw_peer.h"
#include "testing/urlserver/url_server.h"

namespace voq::pkg::voq::system {
namespace {

namespace fs = std::filesystem;
using testing::fakeplatform::Answer;
using testing::fakeplatform::kConfigurationArchive;

class TransferTest : public RelayTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voq-urls-XXXXXX").string();
    pki_ = ::mkdtemp(pattern.data());
    // The transfers' folder lies where only root may add to it, as /tmp (sticky) is: not in the
    // test's folder, which the worker opens to its group.
    pattern = (fs::temp_directory_path() / "voq-transfers-XXXXXX").string();
    transfers_ = ::mkdtemp(pattern.data());
    auto urls = testing::urlserver::UrlServer::Start({.folder = pki_});
    ASSERT_TRUE(urls) << urls.error().message();
    urls_ = std::move(*urls);
    RelayTest::SetUp();
  }
  void TearDown() override {
    RelayTest::TearDown();
    if (urls_) urls_->stop();
    fs::remove_all(pki_);
    fs::remove_all(transfers_);
  }
  // The name beside which the transfers make their folder.
  std::string Name() const { return transfers_ + "/cloud"; }
  ConfigurationTransferOptions Transfer() override {
    return {.folder = Name(), .caFile = urls_->ca_file(), .downloadStall = 2s, .importDeadline = 5s};
  }

  // The failure text of a command answered with an error reply.
  static std::string Failure(const std::pair<int, std::string>& reply) {
    EXPECT_EQ(reply.first, 400) << reply.second;
    return ErrorMessage(reply.second);
  }
  // The folder of the daemon's transfer files.
  std::string Own() const {
    auto own = host_->transfer.folder();
    EXPECT_TRUE(own) << own.error().message();
    return own.value_or("");
  }
  // The request folders left in it, by name prefix.
  std::vector<fs::path> Left(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(Own())) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  }
  static unsigned Mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }

  std::string pki_;
  std::string transfers_;
  std::unique_ptr<testing::urlserver::UrlServer> urls_;
};

TEST_F(TransferTest, ExportSendsTheTwinDocumentAndTheArchive) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const nlohmann::json payload = {
        {"jsonUrl", urls_->upload_url("json", tls)}, {"tarUrl", urls_->upload_url("tar", tls)}, {"password", "secret"}};
    EXPECT_EQ(Command("voq-export", payload.dump()), std::make_pair(200, std::string("upload configuration success")));
  }
  const auto json = urls_->uploads("json");
  const auto tar = urls_->uploads("tar");
  ASSERT_EQ(json.size(), 2u);
  ASSERT_EQ(tar.size(), 2u);
  EXPECT_EQ(json[0].body, R"({"voq":{"updateStatus":{"status":"idle"}}})");
  EXPECT_EQ(json[0].header("Content-Type"), "application/json");
  EXPECT_EQ(tar[1].body, kConfigurationArchive);
  EXPECT_EQ(tar[1].header("Content-Type"), "application/x-compressed-tar");
  const auto fetched = platform_->app().routes().requests("GET", "/api/v1/system/configuration");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].header("Authorization"), "Bearer api-token");
  EXPECT_TRUE(Logged(R"(export: json conf generate success{"voq":{"updateStatus":{"status":"idle"}}})"));
  EXPECT_TRUE(Logged("export: system conf upload success"));

  // The last archive stays, in a folder of its own that only the daemon's user may enter.
  EXPECT_EQ(Mode(Own()), 0700u);
  const auto left = Left("voq-export.");
  ASSERT_EQ(left.size(), 1u);
  for (const auto& folder : left) {
    EXPECT_EQ(Mode(folder), 0700u);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("voq.export.")) << files[0];
    EXPECT_EQ(Mode(files[0]), 0600u);
  }
}

TEST_F(TransferTest, TwoExportsAtOnceEachSendTheirOwnArchive) {
  platform_->app().script(
      "GET", "/api/v1/system/configuration",
      Answer{.status = 200, .body = "archive", .content_type = "application/x-compressed-tar", .delay = 200ms});
  auto run = [&](const std::string& name) {
    const nlohmann::json payload = {{"jsonUrl", urls_->upload_url("json-" + name)},
                                    {"tarUrl", urls_->upload_url("tar-" + name)}};
    // Straight to the route: one client's commands run one after the other.
    return std::async(std::launch::async, [this, text = payload.dump()] {
      return Call("PUT", "/api/v1/remotectl/commands/voq-export", text);
    });
  };
  auto first = run("a");
  auto second = run("b");
  EXPECT_EQ(first.get().body, R"({"data":"upload configuration success"})");
  EXPECT_EQ(second.get().body, R"({"data":"upload configuration success"})");
  for (const char* name : {"tar-a", "tar-b"}) {
    ASSERT_EQ(urls_->uploads(name).size(), 1u) << name;
    EXPECT_EQ(urls_->uploads(name)[0].body, "archive");
  }
  EXPECT_EQ(Left("voq-export.").size(), 1u);
}

// The private folder lives in memory: one archive is kept, the last that arrived.
TEST_F(TransferTest, EachExportReplacesTheArchiveKeptBefore) {
  const nlohmann::json payload = {{"jsonUrl", urls_->upload_url("json")}, {"tarUrl", urls_->upload_url("tar")}};
  const auto ok = std::make_pair(200, std::string("upload configuration success"));
  // A download of the twin plugin's, in its own folder.
  fs::create_directories(fs::path(Folder()) / "other");
  ASSERT_EQ(Command("voq-export", payload.dump()), ok);
  const auto first = Left("voq-export.");
  ASSERT_EQ(first.size(), 1u);

  platform_->app().script("GET", "/api/v1/system/configuration",
                          Answer{.status = 200, .body = "newer", .content_type = "application/x-compressed-tar"});
  ASSERT_EQ(Command("voq-export", payload.dump()), ok);
  const auto second = Left("voq-export.");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(second[0])) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(internal::base::ReadFile(files[0].string()).value_or("<none>"), "newer");

  // An export whose archive does not arrive leaves the last one and nothing of its own.
  platform_->app().script("GET", "/api/v1/system/configuration", Answer::Json(500, "broken"));
  EXPECT_EQ(Failure(Command("voq-export", payload.dump())), "get system conf failed, err:code:500");
  EXPECT_EQ(Left("voq-export."), second);
  EXPECT_TRUE(fs::exists(fs::path(Folder()) / "other"));
}

TEST_F(TransferTest, ExportFailuresAnswerTheirStep) {
  const std::string json = urls_->upload_url("json");
  const std::string tar = urls_->upload_url("tar");
  const std::string created = urls_->upload_url("created");
  urls_->service().script("PUT", testing::urlserver::UrlServer::Path("created"), Answer{.status = 201});
  struct Case {
    std::string payload;
    std::string failure;  // the start of the failure text
  };
  const Case cases[] = {
      {"", "invalid request body, err:EOF"},
      {R"({"jsonUrl":5})",
       "invalid request body, err:json: cannot unmarshal number into Go struct field exportBody.jsonUrl of type "
       "string"},
      {R"({"tarUrl":")" + tar + R"("})", "export json file to server failed, path: , err:"},
      {R"({"jsonUrl":"file:///etc/passwd","tarUrl":")" + tar + R"("})",
       "export json file to server failed, path: file:///etc/passwd, err:"},
      {R"({"jsonUrl":")" + json + R"(","tarUrl":")" + created + R"("})",
       "upload system conf failed, err:bad status: 201 Created"},
      {R"({"jsonUrl":")" + json + R"(","tarUrl":"file:///tmp/x"})", "upload system conf failed, err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string failure = Failure(Command("voq-export", c.payload));
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
  }
  EXPECT_TRUE(urls_->uploads("tar").empty());
  // The document went out each time the export got that far, the JSON step's failures excepted.
  EXPECT_EQ(urls_->uploads("json").size(), 2u);
}

TEST_F(TransferTest, ExportWithoutTheArchiveFails) {
  const nlohmann::json payload = {{"jsonUrl", urls_->upload_url("json")}, {"tarUrl", urls_->upload_url("tar")}};
  platform_->app().script("GET", "/api/v1/system/configuration", Answer::Json(500, "broken"));
  EXPECT_EQ(Failure(Command("voq-export", payload.dump())), "get system conf failed, err:code:500");
  EXPECT_EQ(urls_->uploads("json").size(), 1u);
  EXPECT_TRUE(urls_->uploads("tar").empty());
}

TEST_F(TransferTest, ImportHandsTheArchiveToThePlatform) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    const std::string archive = std::string(tls ? "secure" : "plain") + std::string("\0\x1f\x8b", 3);
    const nlohmann::json payload = {{"downloadUrl", urls_->download_url(tls ? "s" : "p", archive, tls)},
                                    {"password", "secret"}};
    EXPECT_EQ(Command("voq-import", payload.dump()), std::make_pair(200, std::string("import configuration success")));
    const auto applied = platform_->configuration().applied();
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(applied.back().content, archive);
    EXPECT_EQ(applied.back().part_name, "file");
    EXPECT_TRUE(applied.back().file_name.starts_with("voq.import.")) << applied.back().file_name;
    EXPECT_TRUE(applied.back().file_name.ends_with(".tar.gz")) << applied.back().file_name;
    EXPECT_EQ(applied.back().parts, 1u);
    EXPECT_EQ(applied.back().authorization, "Bearer api-token");
  }
  EXPECT_TRUE(Logged("import: system conf apply success"));
  EXPECT_TRUE(Left("voq-import.").empty());
}

TEST_F(TransferTest, ImportFailuresLeaveNoFile) {
  const std::string archive = urls_->download_url("a", "archive");
  platform_->app().script("PUT", "/api/v1/system/configuration", Answer::Json(500, "cannot apply"));
  struct Case {
    std::string payload;
    std::string failure;
  };
  const Case cases[] = {
      {"[]", "invalid request body, err:json: cannot unmarshal array into Go value of type voq.importBody"},
      {R"({"downloadUrl":")" + urls_->upload_url("missing") + R"("})",
       "import file download failed, path: " + urls_->upload_url("missing") + ", err:code:404"},
      {R"({"DOWNLOADURL":"file:///etc/passwd"})",
       R"(import file download failed, path: file:///etc/passwd, err:Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {R"({"downloadUrl":")" + archive + R"("})",
       "upload conf to system failed, err: CreateFormFile request fail. err:bad status: 500 Internal Server Error, "
       "msg: cannot apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(Failure(Command("voq-import", c.payload)), c.failure);
    EXPECT_TRUE(Left("voq-import.").empty());
  }
  EXPECT_TRUE(platform_->configuration().applied().empty());
}

// The archive lands in memory on the device: an address that declares a huge archive, or streams
// zeros without end, is refused at the bound, and nothing of it stays.
TEST_F(TransferTest, ImportRefusesAnArchivePastItsBound) {
  using testing::fakeplatform::RawConnection;
  using testing::fakeplatform::RawRequest;
  const std::string zeros(64 * 1024, '\0');
  const std::string limit = std::to_string(kImportArchiveLimit);
  struct Case {
    const char* name;
    std::string head;   // the answer's status line and headers
    std::string chunk;  // sent again and again until the device hangs up
    std::string error;
  };
  const Case cases[] = {
      {"a declared length of 1 TiB", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", zeros,
       "download too large: the answer declares 1099511627776 bytes, more than the limit of " + limit + " bytes"},
      {"zeros without a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + zeros + "\r\n",
       "download too large: the body runs past the limit of " + limit + " bytes"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto peer = testing::fakeplatform::RawPeer::ListenTcp([&](RawConnection& c, const RawRequest&) {
      if (!c.write(test.head)) return;
      while (c.write(test.chunk)) {
      }
    });
    ASSERT_TRUE(peer) << peer.error().message();
    const std::string url = (*peer)->base_url() + "/archive.tar.gz?sig=1";
    EXPECT_EQ(Failure(Command("voq-import", nlohmann::json{{"downloadUrl", url}}.dump())),
              "import file download failed, path: " + url + ", err:" + test.error);
    EXPECT_TRUE(Left("voq-import.").empty());
    (*peer)->stop();
  }
  EXPECT_TRUE(platform_->configuration().applied().empty());
}

// A server that sends an archive's bytes slower than anyone would, but never slow enough for the
// stall watchdog, holds its import until the download's deadline, and no longer; what arrived goes.
// While an import runs, another is refused as busy; afterwards imports run again.
TEST_F(TransferTest, ImportsRunOneAtATimeAndEachWithinItsDeadline) {
  using testing::fakeplatform::RawConnection;
  using testing::fakeplatform::RawRequest;
  auto dripping = testing::fakeplatform::RawPeer::ListenTcp([&](RawConnection& c, const RawRequest&) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'a'))) return;
    // One byte every 200 ms, ten times faster than the watchdog's period, until the device hangs up
    // (or the peer stops): the pause ends at once on either.
    while (c.write("a") && !c.wait_closed_for(200ms)) {
    }
  });
  ASSERT_TRUE(dripping) << dripping.error().message();
  const std::string url = (*dripping)->base_url() + "/archive.tar.gz";
  const auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] {
    return Command("voq-import", nlohmann::json{{"downloadUrl", url}}.dump());
  });
  ASSERT_TRUE(Eventually([&] {
    const auto folders = Left("voq-import.");
    return !folders.empty() && !fs::is_empty(folders.front());
  })) << "the first import's download runs";

  // Straight to the route: one client's commands run one after the other.
  const std::string good = urls_->download_url("good", "archive");
  const auto second =
      Call("PUT", "/api/v1/remotectl/commands/voq-import", nlohmann::json{{"downloadUrl", good}}.dump());
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(ErrorMessage(second.body), "service is busy, please try again later.");
  EXPECT_TRUE(platform_->configuration().applied().empty());

  EXPECT_EQ(Failure(first.get()), "import file download failed, path: " + url + ", err:context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(Left("voq-import.").empty());
  (*dripping)->stop();

  EXPECT_EQ(Command("voq-import", nlohmann::json{{"downloadUrl", good}}.dump()),
            std::make_pair(200, std::string("import configuration success")));
  EXPECT_EQ(platform_->configuration().applied().size(), 1u);
}

// Any local user may make the folder's name in /tmp before the daemon does: whatever stands there (a
// folder of another user's, a link, a file) neither blocks a transfer nor takes its files, which
// lie in a folder of the daemon's own, made fresh.
TEST_F(TransferTest, WhatOthersPutAtTheFoldersNameBlocksNoTransfer) {
  const fs::path name = Name();
  const fs::path elsewhere = fs::path(pki_) / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> scene;
    bool root_only;
  } cases[] = {
      {"a folder of another user's",
       [&] {
         fs::create_directory(name);
         fs::permissions(name, fs::perms(0700));
         ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
       },
       true},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere, name); }, false},
      {"a file", [&] { std::ofstream(name) << "x"; }, false},
  };
  const nlohmann::json exported = {{"jsonUrl", urls_->upload_url("json")}, {"tarUrl", urls_->upload_url("tar")}};
  const nlohmann::json imported = {{"downloadUrl", urls_->download_url("a", "archive")}};
  std::size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    ++ran;
    fs::remove_all(name);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    c.scene();
    struct stat before {};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    EXPECT_EQ(Command("voq-import", imported.dump()), std::make_pair(200, std::string("import configuration success")));
    EXPECT_EQ(Command("voq-export", exported.dump()), std::make_pair(200, std::string("upload configuration success")));
    struct stat after {};
    ASSERT_EQ(::lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(fs::is_empty(name));
    }
  }
  EXPECT_EQ(platform_->configuration().applied().size(), ran);
  struct stat own {};
  ASSERT_EQ(::lstat(Own().c_str(), &own), 0);
  EXPECT_TRUE(S_ISDIR(own.st_mode));
  EXPECT_EQ(own.st_mode & 07777, 0700u);
  EXPECT_EQ(own.st_uid, ::geteuid());
  EXPECT_EQ(fs::path(Own()).parent_path(), name.parent_path());

  // Each transfer makes its own folder anew, and it goes with the transfer.
  std::string made;
  {
    ConfigurationTransfer transfer(log_, Transfer());
    auto folder = transfer.folder();
    ASSERT_TRUE(folder) << folder.error().message();
    made = *folder;
    EXPECT_NE(made, Own());
    EXPECT_TRUE(fs::is_directory(made));
  }
  EXPECT_FALSE(fs::exists(made));
}

// A transfer that waits for the cloud ends when the service stops.
TEST_F(TransferTest, TheServicesStopEndsATransfer) {
  const std::string slow = urls_->download_url("slow", "x");
  urls_->service().script("GET", testing::urlserver::UrlServer::Path("slow"), Answer{.status = 200, .hang = true});
  auto import = std::async(std::launch::async, [&] {
    return Command("voq-import", nlohmann::json{{"downloadUrl", slow}}.dump());
  });
  ASSERT_TRUE(Eventually([&] { return !urls_->service().routes().requests("GET", "/files/slow").empty(); }));
  host_->transfer.stop();
  const auto reply = import.get();
  EXPECT_EQ(Failure(reply),
            "import file download failed, path: " + slow + ", err:Get \"" + slow + "\": context canceled");
  EXPECT_TRUE(Left("voq-import.").empty());
}

TEST(PayloadTest, MembersAreTextsInAnyLetterCase) {
  auto body = DecodeExportBody(R"({"TarUrl":"t","JSONURL":"j","password":null,"other":[1]})");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->TarURL, "t");
  EXPECT_EQ(body->JSONURL, "j");
  EXPECT_EQ(body->Password, "");
  EXPECT_TRUE(DecodeExportBody("null"));
  EXPECT_EQ(DecodeImportBody(" \n").error().message(), "EOF");
  EXPECT_EQ(DecodeImportBody(R"({"password":true})").error().message(),
            "json: cannot unmarshal bool into Go struct field importBody.password of type string");
  EXPECT_FALSE(DecodeImportBody("{"));
}

}  // namespace
}  // namespace voq::pkg::voq::system
