// The store's database on real SQLite files, with the disk list from the fake platform.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <regex>
#include <string>

#include "internal/util/settings.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/sqlite_db.h"
#include "plugin/store/database/test_platform.h"
#include "plugin/store/database/time_text.h"

namespace voq::plugin::store::database {
namespace {

namespace fs = std::filesystem;
using ::voq::testing::fakeplatform::FakeDisk;

// The process's zone for one test: a fixed offset needs no zone database.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

void SetGatewayMode(bool on) {
  auto setting = internal::util::DefaultCloudSetting(false, "");
  setting.OrvantaGatewayMode = on;
  internal::util::SetCloudSettingForTesting(setting);
}

Message Row(std::int64_t mid, std::int64_t created_ms, const std::string& data = "{}") {
  return Message{.MsgData = data, .Mid = mid, .Created = CreatedSeconds(created_ms)};
}

TEST(DatabasePathTest, JoinsHostRootMountFolderAndFile) {
  struct Case {
    std::string mount;
    bool gateway;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{{"/", false, "/host/orvanta_cloud_store/voq-1.db"},
                                         {"/", true, "/orvanta_cloud_store/voq-1.db"},
                                         {"/media/sd/", false, "/host/media/sd/orvanta_cloud_store/voq-1.db"},
                                         {"/media//sd/../usb", true, "/media/usb/orvanta_cloud_store/voq-1.db"},
                                         {"", false, "/host/orvanta_cloud_store/voq-1.db"}}) {
    EXPECT_EQ(DatabasePath(c.mount, "voq-1.db", c.gateway), c.path) << c.mount << " " << c.gateway;
  }
}

TEST(TimeTextTest, CreationTimesAndTheirTexts) {
  ScopedZone zone("CET-1");
  EXPECT_EQ(CreatedSeconds(1'700'000'000'999), 1'700'000'000);
  EXPECT_EQ(CreatedSeconds(1'700'000'000), 1'700'000'000) << "seconds stay seconds";
  EXPECT_EQ(CreatedSeconds(99'999'999'999), 99'999'999'999);
  EXPECT_EQ(CreatedSeconds(100'000'000'000), 100'000'000);
  EXPECT_EQ(DatabaseTime(1'700'000'000), "2023-11-14 23:13:20+01:00");
  EXPECT_EQ(ParseDatabaseTime("2023-11-14 23:13:20+01:00"), 1'700'000'000);
  EXPECT_EQ(ParseDatabaseTime("not a time"), std::nullopt);
  EXPECT_EQ(LogTime(1'700'000'000), "2023-11-14 23:13:20 +0100 CET");
  EXPECT_EQ(StampTime(1'700'000'000), "Nov 14 23:13:20");
  EXPECT_EQ(StampTime(std::nullopt), "Jan  1 00:00:00");
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { SetGatewayMode(true); }
  void TearDown() override { SetGatewayMode(false); }

  testing::TestPlatform platform_{{FakeDisk{.name = "System", .mount = "disk-a"}}};
  fs::path path_ = platform_.folder() / "disk-a" / "orvanta_cloud_store" / "voq-1.db";
  SqliteDB db_{"System", "voq-1.db", internal::util::LogNew()};
};

TEST_F(DatabaseTest, MountPathWithAndWithoutGatewayMode) {
  platform_.SetDisks({FakeDisk{.name = "System", .mount = "/"}, FakeDisk{.name = "Data", .mount = "first"},
                      FakeDisk{.name = "Data", .mount = "second"}});
  auto found = GetMountPath("Data", "voq-1.db");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, (platform_.folder() / "second/orvanta_cloud_store/voq-1.db").string()) << "the last wins";
  EXPECT_TRUE(fs::is_directory(platform_.folder() / "second/orvanta_cloud_store"));
  ASSERT_TRUE(found->disks);
  ASSERT_EQ(found->disks->size(), 3u);
  EXPECT_EQ((*found->disks)[1].Mount, (platform_.folder() / "first").string());
  EXPECT_EQ((*found->disks)[0].Total, 8000000000u);

  SetGatewayMode(false);
  found = GetMountPath("Data", "voq-1.db");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, platform_.HostPath("second", "voq-1.db").string());
  EXPECT_TRUE(fs::is_directory(fs::path(found->path).parent_path()));

  found = GetMountPath("Nope", "voq-1.db");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "");
  EXPECT_EQ(found->disks->size(), 3u);

  platform_.platform().core().script("GET", "/api/v1/device/general",
                                     ::voq::testing::fakeplatform::Answer::Json(500, R"({"message":"down"})"));
  EXPECT_FALSE(GetMountPath("Data", "voq-1.db"));
  EXPECT_FALSE(GetDisks());
}

TEST_F(DatabaseTest, OpenNeedsAKnownDisk) {
  SqliteDB unknown("Nope", "voq-1.db", internal::util::LogNew());
  auto opened = unknown.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "empty store path of storage:Nope");
  auto stored = unknown.Store(Row(1, 1'700'000'000'000));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "failed to open database, err:empty store path of storage:Nope");
  EXPECT_EQ(unknown.GetFirst(), std::nullopt);
  EXPECT_EQ(unknown.GetCount(), 0);
  EXPECT_EQ(unknown.GetSize(), 0);
}

TEST_F(DatabaseTest, RowsComeBackInCreationOrderTiesInIdOrder) {
  ScopedZone zone("CET-1");
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.Store(Row(3, 1'700'000'002'000)));
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'999)));
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'000'001)));  // the same second as MID 1
  ASSERT_TRUE(db_.Store(Row(4, 1'700'000'001'500, R"({"Data":"x"})")));

  auto first = db_.GetFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Mid, 1);
  EXPECT_EQ(first->Created, 1'700'000'000);
  auto last = db_.GetLast();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Mid, 3);
  std::vector<Message> page;
  db_.Get(3, page);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].Mid, 1);
  EXPECT_EQ(page[1].Mid, 2);
  EXPECT_EQ(page[2].Mid, 4);
  EXPECT_EQ(page[2].MsgData, R"({"Data":"x"})");

  // The column holds the driver's text form in local time.
  SQLite::Database reader(path_.string());
  EXPECT_EQ(reader.execAndGet(R"(SELECT "created" FROM "messages" WHERE "mid" = 1)").getString(),
            "2023-11-14 23:13:20+01:00");
  EXPECT_EQ(reader.execAndGet("PRAGMA auto_vacuum").getInt(), 1) << "FULL";
  EXPECT_EQ(reader.execAndGet("PRAGMA journal_mode").getString(), "delete");

  // Count is the count of the last GetCount.
  EXPECT_EQ(db_.Count(), 0);
  EXPECT_EQ(db_.GetCount(), 4);
  ASSERT_TRUE(db_.Store(Row(5, 1'700'000'003'000)));
  EXPECT_EQ(db_.Count(), 4);
  EXPECT_EQ(db_.GetCount(), 5);

  EXPECT_TRUE(db_.Delete(*first));
  EXPECT_FALSE(db_.Delete(*first)) << "already gone";
  EXPECT_EQ(db_.GetFirst()->Mid, 2);
}

TEST_F(DatabaseTest, FileShrinksAfterDeletes) {
  ASSERT_TRUE(db_.Open());
  const std::string data(10000, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_.Store(Row(i, 1'700'000'000'000 + i * 1000, data)));
  const auto full = db_.GetSize();
  EXPECT_GT(full, 500000);
  EXPECT_EQ(full, static_cast<std::int64_t>(fs::file_size(path_)));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(db_.Delete(*db_.GetFirst()));
  EXPECT_LT(db_.GetSize(), full / 2);
}

TEST_F(DatabaseTest, ClosedDatabaseReadsNothingAndReopensOnStore) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'000)));
  db_.Close();
  EXPECT_EQ(db_.GetFirst(), std::nullopt);
  EXPECT_EQ(db_.GetLast(), std::nullopt);
  EXPECT_EQ(db_.GetCount(), 0);
  EXPECT_FALSE(db_.Delete(Message{.ID = 1, .MsgData = "", .Mid = 0, .Created = 0}));
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'001'000)));
  EXPECT_EQ(db_.GetCount(), 2) << "Store opened the file again";
  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.GetCount(), 2);
}

}  // namespace
}  // namespace voq::plugin::store::database
