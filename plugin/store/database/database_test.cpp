// The store's database on real SQLite files, with the disk list from the fake platform.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "internal/util/settings.h"
#include "plugin/store/database/disks.h"
#include "plugin/store/database/salvage.h"
#include "plugin/store/database/small_disk.h"
#include "plugin/store/database/sqlite_db.h"
#include "plugin/store/database/sync_counter.h"
#include "plugin/store/database/test_platform.h"
#include "plugin/store/database/time_text.h"
#include "testing/support/support.h"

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

template <class T>
std::optional<Error> ErrorIn(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

Message Row(std::int64_t mid, std::int64_t created_ms, const std::string& data = "{}") {
  return Message{.MsgData = data, .Mid = mid, .Created = CreatedSeconds(created_ms)};
}

// The mounts of these tests stay in this process (see EnterPrivateMountNamespace).
const bool kDatabaseTestPrivateMounts = testing::EnterPrivateMountNamespace();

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

  // Rows of about bytes each, made in creation order from first_mid on.
  static std::vector<Message> Rows(int count, std::size_t bytes, std::int64_t first_mid = 1) {
    std::vector<Message> rows;
    for (std::int64_t mid = first_mid; mid < first_mid + count; ++mid) {
      rows.push_back(Row(mid, 1'700'000'000'000 + mid * 1000, std::string(bytes, 'x')));
    }
    return rows;
  }
  bool Logged(const std::string& text) { return lines_->Contains(text); }
  // A tmpfs of size bytes over the disk's folder; skips the test where it cannot be mounted.
  std::unique_ptr<testing::SmallDisk> SmallDiskOrSkip(std::size_t size) {
    std::string why;
    auto disk = testing::SmallDisk::Mount(platform_.folder() / "disk-a", size, &why);
    if (!disk) ADD_FAILURE() << why << " (the store's disk tests need root)";
    return disk;
  }

  testing::TestPlatform platform_{{FakeDisk{.name = "System", .mount = "disk-a"}}};
  fs::path path_ = platform_.folder() / "disk-a" / "orvanta_cloud_store" / "voq-1.db";
  std::shared_ptr<::voq::testing::support::LogLines> lines_ = std::make_shared<::voq::testing::support::LogLines>();
  SqliteDB db_{"System", "voq-1.db", internal::util::LogNewWithSink(lines_, false)};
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
  EXPECT_FALSE(unknown.GetFirst()) << "no database is no empty database";
  EXPECT_FALSE(unknown.GetCount());
  EXPECT_EQ(unknown.GetSize(), 0);
}

TEST_F(DatabaseTest, RowsComeBackInCreationOrderTiesInIdOrder) {
  ScopedZone zone("CET-1");
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.Store(Row(3, 1'700'000'002'000)));
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'999)));
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'000'001)));  // the same second as MID 1
  ASSERT_TRUE(db_.Store(Row(4, 1'700'000'001'500, R"({"Data":"x"})")));

  auto first = db_.GetFirst().value_or(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Mid, 1);
  EXPECT_EQ(first->Created, 1'700'000'000);
  auto last = db_.GetLast().value_or(std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Mid, 3);
  std::vector<Message> page;
  ASSERT_TRUE(db_.Get(3, page));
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

  EXPECT_EQ(db_.Delete(*first), true);
  EXPECT_EQ(db_.Delete(*first), false) << "already gone";
  EXPECT_EQ(db_.GetFirst().value()->Mid, 2);
}

TEST_F(DatabaseTest, FileShrinksAfterDeletes) {
  ASSERT_TRUE(db_.Open());
  const std::string data(10000, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_.Store(Row(i, 1'700'000'000'000 + i * 1000, data)));
  const auto full = db_.GetSize();
  EXPECT_GT(full, 500000);
  EXPECT_EQ(full, static_cast<std::int64_t>(fs::file_size(path_)));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(db_.Delete(*db_.GetFirst().value()), true);
  EXPECT_LT(db_.GetSize(), full / 2);
}

TEST_F(DatabaseTest, ClosedDatabaseReadsNothingAndReopensOnStore) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'000)));
  db_.Close();
  // Closed is not empty: every read says so.
  const std::string closed = "failed to open database, err: db context empty";
  EXPECT_EQ(db_.GetFirst().error().message(), closed);
  EXPECT_EQ(db_.GetLast().error().message(), closed);
  EXPECT_EQ(db_.GetCount().error().message(), closed);
  std::vector<Message> page;
  EXPECT_EQ(db_.Get(5, page).error().message(), closed);
  EXPECT_EQ(db_.Delete(Message{.ID = 1, .MsgData = "", .Mid = 0, .Created = 0}).error().message(), closed);
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'001'000)));
  EXPECT_EQ(db_.GetCount(), 2) << "Store opened the file again";
  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.GetCount(), 2);
}

TEST_F(DatabaseTest, AFailingTableIsAnErrorNeverAnEmptyStore) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.StoreAll(Rows(2, 10)));
  {
    // The table goes behind the store's back: what it reads can no longer be trusted to be empty.
    SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE);
    other.exec(R"(DROP TABLE "messages")");
  }
  std::vector<Message> page;
  for (const auto& [what, error] : std::vector<std::pair<std::string, std::optional<Error>>>{
           {"GetFirst", ErrorIn(db_.GetFirst())},
           {"GetLast", ErrorIn(db_.GetLast())},
           {"Get", ErrorIn(db_.Get(5, page))},
           {"GetCount", ErrorIn(db_.GetCount())},
           {"Delete", ErrorIn(db_.Delete(Row(1, 0)))},
           {"DeleteAll", ErrorIn(db_.DeleteAll(Rows(2, 10)))},
           {"Store", ErrorIn(db_.Store(Row(3, 1'700'000'000'000)))}}) {
    ASSERT_TRUE(error) << what;
    EXPECT_NE(error->message().find("no such table"), std::string::npos) << what << ": " << error->message();
  }
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(Logged("[ERRO]read store failed, err:no such table: messages"));
  EXPECT_TRUE(Logged("[ERRO]count store failed, err:no such table: messages"));
  EXPECT_TRUE(Logged("[ERRO]delete store row failed, err:no such table: messages"));
}

TEST_F(DatabaseTest, TheFileIsReadableByItsOwnerOnly) {
  // A file left by an older version is made private too.
  fs::create_directories(path_.parent_path());
  { std::ofstream(path_.string()).flush(); }
  ::chmod(path_.c_str(), 0644);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(db_.Open());
    ASSERT_TRUE(db_.Store(Row(round, 1'700'000'000'000)));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << round;
    db_.Close();
    fs::remove(path_);
  }
}

TEST_F(DatabaseTest, ABatchIsOneTransaction) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'000)));  // the table's first pages

  std::int64_t before = testing::SyncCalls();
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'000'000)));
  const std::int64_t one = testing::SyncCalls() - before;
  EXPECT_GT(one, 0) << "synchronous=FULL syncs each transaction";
  before = testing::SyncCalls();
  const auto rows = Rows(100, 200, 10);
  ASSERT_TRUE(db_.StoreAll(rows));
  EXPECT_EQ(testing::SyncCalls() - before, one) << "a hundred rows sync as often as one";
  EXPECT_EQ(db_.GetCount(), 102);

  std::vector<Message> stored;
  ASSERT_TRUE(db_.Get(200, stored));
  before = testing::SyncCalls();
  ASSERT_EQ(db_.Delete(stored.front()), true);
  const std::int64_t delete_one = testing::SyncCalls() - before;
  before = testing::SyncCalls();
  EXPECT_EQ(db_.DeleteAll(std::span(stored).subspan(1)), 101);
  EXPECT_EQ(testing::SyncCalls() - before, delete_one);
  EXPECT_EQ(db_.GetCount(), 0);
}

TEST_F(DatabaseTest, ADamagedFileIsKeptAsideWithItsReadableRowsCarriedOver) {
  // The page that holds the row with this text, found in the file.
  const std::string marked = "MARKED" + std::string(994, 'y');
  auto page_of_mark = [&]() -> std::int64_t {
    std::ifstream file(path_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return static_cast<std::int64_t>(bytes.find("MARKED") / 4096);
  };
  struct Case {
    std::string name;
    std::int64_t page;    // damaged from the start of this page (-1: the marked row's page)
    std::int64_t offset;  // within it
    std::size_t length;
    bool while_open;   // damaged under an open handle rather than before the open
    bool all_carried;  // every row is read back
    int count = 40;    // rows stored before the damage
  };
  for (const auto& c : std::vector<Case>{{"header destroyed", 0, 0, 100, false, true},
                                         {"header destroyed while open", 0, 0, 100, true, true},
                                         {"first page's b-tree header destroyed", 0, 100, 8, false, true},
                                         {"header and schema destroyed", 0, 0, 4096, false, true},
                                         {"one leaf page damaged", -1, 0, 8, false, false},
                                         {"header destroyed, rows for three parts", 0, 0, 100, false, true, 1201}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_.string() + kDamagedSuffix);
    ASSERT_TRUE(db_.Open());
    auto rows = Rows(c.count, 1000);
    rows[19].MsgData = marked;
    ASSERT_TRUE(db_.StoreAll(rows));
    if (!c.while_open) db_.Close();
    {
      const std::int64_t page = c.page >= 0 ? c.page : page_of_mark();
      ASSERT_GT(page, c.page >= 0 ? -1 : 0);
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(page * 4096 + c.offset);
      const std::string garbage(c.length, '\x5a');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const auto damaged_size = fs::file_size(path_);
    if (!c.while_open) {
      ASSERT_TRUE(db_.Open());
    }
    // The next message lands in the fresh file whatever the damage was, after what was carried.
    ASSERT_TRUE(db_.Store(Row(100'000, 1'700'100'000'000)));
    std::vector<Message> kept;
    ASSERT_TRUE(db_.Get(2 * c.count, kept));
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.back().Mid, 100'000);
    EXPECT_GT(kept.back().ID, c.count) << "after the carried ids";
    kept.pop_back();
    const auto carried = static_cast<std::int64_t>(kept.size());
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].Mid, kept[i].Mid) << "in their order";
    for (const auto& row : kept) {
      EXPECT_EQ(row.ID, row.Mid) << "rows keep their ids";
      EXPECT_EQ(row.Created, rows[row.Mid - 1].Created);
      EXPECT_EQ(row.MsgData, rows[row.Mid - 1].MsgData);
    }
    if (c.all_carried) {
      EXPECT_EQ(carried, c.count);
    } else {
      // The rows of the damaged page are lost and counted; those of every other page are kept.
      EXPECT_GT(carried, 30);
      EXPECT_LT(carried, c.count);
      EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const Message& row) { return row.Mid == 20; }));
    }
    EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(carried) +
                       ", could not be read or kept:" + std::to_string(c.count - carried)));
    ASSERT_TRUE(fs::exists(path_.string() + kDamagedSuffix)) << "kept for whoever wants to recover it";
    EXPECT_EQ(fs::file_size(path_.string() + kDamagedSuffix), damaged_size);
    EXPECT_TRUE(Logged("[ERRO]store database is damaged, kept as " + path_.string() + kDamagedSuffix));
    db_.Close();
  }
}

TEST_F(DatabaseTest, ADamagedFileIsReadInPartsUntilOneIsRefused) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.StoreAll(Rows(1201, 100)));
  db_.Close();
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(100, '\x5a').data(), 100);
  }
  std::vector<std::size_t> parts;
  std::vector<std::int64_t> ids;
  auto salvaged = SalvageRows(path_.string(), [&](std::span<const Message> part) {
    parts.push_back(part.size());
    for (const auto& row : part) ids.push_back(row.ID);
    return true;
  });
  EXPECT_TRUE(salvaged.opened);
  EXPECT_EQ(parts, (std::vector<std::size_t>{500, 500, 201}));
  ASSERT_EQ(ids.size(), 1201u);
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(salvaged.taken, 1201);
  EXPECT_EQ(salvaged.refused + salvaged.unreadable, 0);

  // A refused part ends the parts; what it held and what follows is counted, not handed over.
  parts.clear();
  salvaged = SalvageRows(path_.string(), [&](std::span<const Message> part) {
    parts.push_back(part.size());
    return parts.size() < 2;
  });
  EXPECT_EQ(parts, (std::vector<std::size_t>{500, 500}));
  EXPECT_EQ(salvaged.taken, 500);
  EXPECT_EQ(salvaged.refused, 701);
}

TEST_F(DatabaseTest, AFileThatCannotBeReadAtAllIsKeptAsideAndSaysSo) {
  fs::create_directories(path_.parent_path());
  { std::ofstream(path_.string(), std::ios::binary) << std::string(3 * 4096, '\x5a'); }
  ASSERT_TRUE(db_.Open());
  EXPECT_EQ(db_.GetCount(), 0);
  EXPECT_TRUE(Logged("store database is damaged beyond reading, no msg carried over from"));
  db_.Close();
}

TEST_F(DatabaseTest, AFullDiskFailsAWholeBatchAndSaysSo) {
  auto disk = SmallDiskOrSkip(256 * 1024);
  if (!disk) return;
  ASSERT_TRUE(db_.Open());
  std::int64_t stored = 0;
  Result<> result;
  for (int batch = 0; batch < 100 && result; ++batch) {
    result = db_.StoreAll(Rows(10, 1000, stored + 1));
    if (result) stored += 10;
  }
  ASSERT_FALSE(result) << "the disk never filled";
  EXPECT_TRUE(IsDiskFull(result.error())) << result.error().message();
  EXPECT_GT(stored, 0);
  EXPECT_EQ(db_.GetCount(), stored) << "nothing of the failed batch was written";
  db_.Close();
}

TEST_F(DatabaseTest, AReadOnlyDiskFailsWritesAndDeletesWithAnError) {
  auto disk = SmallDiskOrSkip(1024 * 1024);
  if (!disk) return;
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.StoreAll(Rows(3, 100)));
  // A disk with a file open for writing cannot turn read-only.
  db_.Close();
  ASSERT_TRUE(disk->SetReadOnly(true));
  ASSERT_TRUE(db_.Open());
  auto stored = db_.Store(Row(4, 1'700'000'004'000));
  ASSERT_FALSE(stored);
  EXPECT_FALSE(IsDiskFull(stored.error())) << stored.error().message();
  auto deleted = db_.Delete(*db_.GetFirst().value());
  ASSERT_FALSE(deleted) << "a row that could not go is no row that was not there";
  EXPECT_EQ(db_.GetCount(), 3) << "reads still serve";
  db_.Close();
  ASSERT_TRUE(disk->SetReadOnly(false));
  ASSERT_TRUE(db_.Open());
  EXPECT_TRUE(db_.Store(Row(4, 1'700'000'004'000)));
  EXPECT_EQ(db_.GetCount(), 4);
  db_.Close();
}

}  // namespace
}  // namespace voq::plugin::store::database
