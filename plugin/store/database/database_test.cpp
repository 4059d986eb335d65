// The store's database on real SQLite files, with the disk list from the fake platform.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file_descriptor.h"
#include "internal/base/spawn_attributes.h"
#include "internal/task/context.h"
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
    // Copied before setenv, which may invalidate the string getenv returned. An unset TZ stays
    // nullopt, so the destructor can tell it from one that was set and empty.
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

// Starts from the default settings at each call, so any other setting changed before is reset as
// well.
void SetGatewayMode(bool on) {
  auto setting = internal::util::DefaultCloudSetting(false, "");
  setting.OrvantaGatewayMode = on;
  internal::util::SetCloudSettingForTesting(setting);
}

// Brings results of different value types to one type, so that a single table can hold the outcome
// of many calls.
template <class T>
std::optional<Error> ErrorIn(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The time is given in milliseconds and cut to seconds: 1'700'000'000'999 becomes 1'700'000'000.
// ID is not set here; tests that need a row's id read the row back from the store.
Message Row(std::int64_t mid, std::int64_t created_ms, const std::string& data = "{}") {
  return Message{.MsgData = data, .Mid = mid, .Created = CreatedSeconds(created_ms)};
}

// The mounts of these tests stay in this process (see EnterPrivateMountNamespace).
const bool kDatabaseTestPrivateMounts = testing::EnterPrivateMountNamespace();

// What SQLite itself reads of a store file, row by row: a statement of its own for each id up to
// last_id; a row whose text does not read is left out, as the store leaves it out.
std::vector<Message> ReadableRowByRow(const fs::path& file, std::int64_t last_id) {
  std::vector<Message> rows;
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is checked, because sqlite3_open_v2 can hand out a handle even when it
  // fails, and that handle must be closed too.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(handle, &sqlite3_close);
  if (opened != SQLITE_OK) return rows;
  // A single scan would end at the first damaged page. Asking for each id separately loses only
  // the ids whose lookup meets the damage.
  for (std::int64_t id = 1; id <= last_id; ++id) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), R"(SELECT "msgData", "mid", "created" FROM "messages" WHERE "id" = ?)", -1, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      continue;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, &sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, id);
    // A gap in the ids ends with SQLITE_DONE and a damaged page with an error; both mean there is
    // no row to compare, so neither stops the walk.
    if (sqlite3_step(raw) != SQLITE_ROW) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const auto* created = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
    if (text == nullptr || *text == '\0' || created == nullptr) continue;
    // The texts are copied into the Message here, while the statement that owns the column memory
    // is still alive.
    rows.push_back(Message{.ID = id,
                           .MsgData = text,
                           .Mid = sqlite3_column_int64(raw, 1),
                           .Created = ParseDatabaseTime(created).value_or(0)});
  }
  return rows;
}

// Every row of a store file, in id order.
std::vector<Message> RowsOf(const fs::path& file) {
  // Unlike ReadableRowByRow this throws when the file does not read, so it is used on files
  // expected to be whole. The order by id is what SameRows needs.
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, R"(SELECT "id", "msgData", "mid", "created" FROM "messages" ORDER BY "id")");
  std::vector<Message> rows;
  while (query.executeStep()) {
    rows.push_back(Message{.ID = query.getColumn(0).getInt64(),
                           .MsgData = query.getColumn(1).getString(),
                           .Mid = query.getColumn(2).getInt64(),
                           .Created = ParseDatabaseTime(query.getColumn(3).getString()).value_or(0)});
  }
  return rows;
}

// The same rows, each with its id, message id, time and text; a difference names the ids.
::testing::AssertionResult SameRows(const std::vector<Message>& got, const std::vector<Message>& want) {
  // Walks both lists in step, so both must ascend by ID. With got 1, 3, 4 and want 1, 2, 4: 1
  // matches, 2 is noted as missing, 3 as extra, and 4 matches.
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> extra;
  std::size_t g = 0;
  std::size_t w = 0;
  while (g < got.size() || w < want.size()) {
    // The end of want is tested before want[w] is read, and the next branch does the same for got,
    // so the walk stays in range when one list runs out first.
    if (w == want.size() || (g < got.size() && got[g].ID < want[w].ID)) {
      extra.push_back(got[g++].ID);
    } else if (g == got.size() || want[w].ID < got[g].ID) {
      missing.push_back(want[w++].ID);
    } else {
      const auto& a = got[g++];
      const auto& b = want[w++];
      if (a.Mid != b.Mid || a.Created != b.Created || a.MsgData != b.MsgData) {
        return ::testing::AssertionFailure() << "id " << a.ID << " holds MID " << a.Mid << ", want MID " << b.Mid;
      }
    }
  }
  if (missing.empty() && extra.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << got.size() << " rows, want " << want.size() << "; missing ids:";
  // At most ten ids of each kind are printed, which keeps the failure readable when thousands of
  // rows differ.
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 10); ++i) failure << " " << missing[i];
  failure << "; extra ids:";
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 10); ++i) failure << " " << extra[i];
  return failure;
}

// store_carry_child stopped dead at a step of a carry-over; killed with SIGKILL, at the latest when
// this goes.
class StoppedChild {
 public:
  // The child run until it reports the step; none, with its output, when it ends first.
  static std::unique_ptr<StoppedChild> Run(const std::string& core_address, CarryStep step, int count,
                                           std::string* output) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
    // Each pipe end gets an owner at once, so every early return below closes what was opened.
    // O_CLOEXEC keeps these ends out of the child, which gets only the copies dup2 makes on its
    // standard input and output.
    internal::base::FileDescriptor to_read(to_child[0]);
    internal::base::FileDescriptor to_write(to_child[1]);
    if (::pipe2(from_child, O_CLOEXEC) != 0) return nullptr;
    internal::base::FileDescriptor from_read(from_child[0]);
    internal::base::FileDescriptor from_write(from_child[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_write.get(), STDOUT_FILENO);
    // The child reads its step and count with atoi, so the enum travels as its number.
    const std::string step_text = std::to_string(static_cast<int>(step));
    const std::string count_text = std::to_string(count);
    const char* argv[] = {STORE_CARRY_CHILD, core_address.c_str(), step_text.c_str(), count_text.c_str(), nullptr};
    internal::base::SpawnAttributes attributes;
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, STORE_CARRY_CHILD, &actions, attributes.get(), const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return nullptr;
    // Owned from the moment the child runs: each later return of null destroys this object, which
    // kills and collects the child.
    std::unique_ptr<StoppedChild> child(new StoppedChild(pid, std::move(to_write)));
    // While this process held a write end, read would not report the end of the output after the
    // child had ended, and the loop would sit until its time limit.
    from_write.close();
    // A generous bound: a fault fails the test rather than hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      // Looked for in all the output so far, because one read may bring only a piece of the line.
      // What was gathered also serves as the caller's failure text.
      if (output->find("reached\n") != std::string::npos) return child;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd wait{.fd = from_read.get(), .events = POLLIN, .revents = 0};
      // Each wait gets only the time that is left, so output arriving in small pieces cannot
      // stretch the limit. A timeout and a failing poll both give up.
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buffer[4096];
      const ssize_t got = ::read(from_read.get(), buffer, sizeof buffer);
      if (got <= 0) return nullptr;  // the child ended first; the destructor collects it
      output->append(buffer, static_cast<std::size_t>(got));
    }
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  // SIGKILL cannot be caught, so the child gets no chance to close or roll back its database, and
  // the files stay as they were at the step. This body runs before input_ is closed, so the child
  // dies by the signal and not by the end of its input.
  ~StoppedChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal to this process can interrupt the wait; it is repeated so that no zombie remains
    // and the child is surely gone before the test opens the file.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  StoppedChild(pid_t pid, internal::base::FileDescriptor input) : pid_(pid), input_(std::move(input)) {}
  pid_t pid_;
  internal::base::FileDescriptor input_;  // open while the child is to wait
};

// Outside gateway mode the path gets the /host prefix. Doubled slashes and dot-dot parts are
// resolved, so "/media//sd/../usb" becomes "/media/usb", and an empty mount gives the same path as
// "/".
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
  // In this POSIX form the sign is reversed: CET-1 lies one hour east of UTC, with no summer time.
  // So 1'700'000'000, which is 22:13:20 UTC, reads 23:13:20+01:00.
  ScopedZone zone("CET-1");
  EXPECT_EQ(CreatedSeconds(1'700'000'000'999), 1'700'000'000);
  EXPECT_EQ(CreatedSeconds(1'700'000'000), 1'700'000'000) << "seconds stay seconds";
  // The two sides of the boundary between units: 99'999'999'999 is still taken as seconds, while
  // 100'000'000'000 is taken as milliseconds and divided by 1000.
  EXPECT_EQ(CreatedSeconds(99'999'999'999), 99'999'999'999);
  EXPECT_EQ(CreatedSeconds(100'000'000'000), 100'000'000);
  EXPECT_EQ(DatabaseTime(1'700'000'000), "2023-11-14 23:13:20+01:00");
  EXPECT_EQ(ParseDatabaseTime("2023-11-14 23:13:20+01:00"), 1'700'000'000);
  EXPECT_EQ(ParseDatabaseTime("not a time"), std::nullopt);
  EXPECT_EQ(LogTime(1'700'000'000), "2023-11-14 23:13:20 +0100 CET");
  EXPECT_EQ(StampTime(1'700'000'000), "Nov 14 23:13:20");
  // A missing time still gives a stamp of the usual width, with the day padded by a space.
  EXPECT_EQ(StampTime(std::nullopt), "Jan  1 00:00:00");
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Gateway mode leaves out the /host prefix, which is what makes path_ the file the store really
  // uses. The setting is shared by the process, so TearDown puts it back.
  void SetUp() override { SetGatewayMode(true); }
  void TearDown() override { SetGatewayMode(false); }

  // Rows of about bytes each, made in creation order from first_mid on.
  static std::vector<Message> Rows(int count, std::size_t bytes, std::int64_t first_mid = 1) {
    // MIDs run from first_mid to first_mid + count - 1, with times one second apart, so creation
    // order is MID order. Stored in a new file from MID 1 on, each row's id equals its MID, which
    // several tests use.
    std::vector<Message> rows;
    for (std::int64_t mid = first_mid; mid < first_mid + count; ++mid) {
      rows.push_back(Row(mid, 1'700'000'000'000 + mid * 1000, std::string(bytes, 'x')));
    }
    return rows;
  }
  // The lines gather over the whole test, including those of other SqliteDB objects that were
  // given lines_.
  bool Logged(const std::string& text) { return lines_->Contains(text); }
  // A tmpfs of size bytes over the disk's folder; skips the test where it cannot be mounted.
  std::unique_ptr<testing::SmallDisk> SmallDiskOrSkip(std::size_t size) {
    std::string why;
    auto disk = testing::SmallDisk::Mount(platform_.folder() / "disk-a", size, &why);
    // A mount that fails is recorded as a test failure and null is returned, so callers have to
    // check and leave.
    if (!disk) ADD_FAILURE() << why << " (the store's disk tests need root)";
    return disk;
  }
  // The n-th damaged file set aside while its rows are carried over, and the one kept after.
  std::string Waiting(int n) const { return path_.string() + kDamagedSuffix + "." + std::to_string(n); }
  std::string Kept() const { return path_.string() + kDamagedSuffix; }
  // The store's file and everything beside it, gone.
  void RemoveStoreFiles() const {
    // A missing folder or a file that will not go is ignored, so this also serves before the first
    // open. Callers close db_ first.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_.parent_path(), ignored)) fs::remove(entry.path(), ignored);
  }
  // Overwrites pages of the store file, from the one that holds text on.
  void OverwritePages(const std::string& text, int pages) const {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto found = bytes.find(text);
    // Without the marker there is no page to damage, and the offset computed from npos would be
    // meaningless.
    ASSERT_NE(found, std::string::npos);
    // The iterators ran to the end of the file; clear() drops whatever state that left, because a
    // stream in a failed state ignores the seek and the write.
    file.clear();
    // Rounds down to the start of a 4096-byte page: text found at 10000 gives 10000 / 4096 = 2, so
    // writing starts at 8192.
    file.seekp(static_cast<std::streamoff>(found / 4096 * 4096));
    const std::string garbage(static_cast<std::size_t>(pages) * 4096, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // A closed store file of count rows of about bytes each, with gaps in its ids as a store that has
  // sent some has, and pages overwritten in its middle; what SQLite itself still reads of it.
  std::vector<Message> DamagedFile(int count, std::size_t bytes, int pages = 1) {
    RemoveStoreFiles();
    if (!db_.Open()) return {};
    auto rows = Rows(count, bytes);
    auto middle = static_cast<std::size_t>(count / 2);
    // The marker must be on a row that is not deleted below. With 600 rows, index 300 holds MID
    // 301, which is 7 * 43, so index 301 with MID 302 is marked instead.
    if (rows[middle].Mid % 7 == 0) ++middle;  // one that stays
    rows[middle].MsgData = "MIDDLE" + std::string(bytes, 'y');
    std::vector<Message> stored;
    // Read back for the ids the store assigned; the rows built above have none, and the deletion
    // needs them. A failure here returns an empty list.
    if (!db_.StoreAll(rows) || !db_.Get(count, stored)) return {};
    std::vector<Message> gone;
    std::copy_if(stored.begin(), stored.end(), std::back_inserter(gone),
                 [](const Message& row) { return row.Mid % 7 == 0; });
    if (db_.DeleteAll(gone) != static_cast<std::int64_t>(gone.size())) return {};
    // Closed before the damage, so that the bytes are changed in a file no handle is using and the
    // next open has to find it out.
    db_.Close();
    OverwritePages("MIDDLE", pages);
    auto readable = ReadableRowByRow(path_, count);
    // Damage in the middle: most rows, not all, still read.
    EXPECT_GT(readable.size(), stored.size() / 2);
    // At least one surviving row must be lost, or the damage would have hit nothing. With 600 rows
    // 85 are deleted, so the readable ones must number more than 300 and fewer than 515.
    EXPECT_LT(readable.size(), stored.size() - gone.size());
    return readable;
  }

  // The order of these members matters: path_ is built from the platform's folder and db_ logs
  // into lines_. They are destroyed in reverse, so db_ goes while the platform still stands.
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
  // Two disks are called Data, and the later one in the list decides the path. The call also
  // creates the store's folder on it, as the next check shows.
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

  // An unknown disk is a success with an empty path and the full disk list; it is Open that turns
  // the empty path into an error.
  found = GetMountPath("Nope", "voq-1.db");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "");
  EXPECT_EQ(found->disks->size(), 3u);

  // A platform that answers with an error is different from an unknown disk: here both calls fail
  // instead of returning an empty path or list.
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
  // Store tries to open a database that is not open, and wraps the error of that attempt in its
  // own text.
  EXPECT_EQ(stored.error().message(), "failed to open database, err:empty store path of storage:Nope");
  EXPECT_FALSE(unknown.GetFirst()) << "no database is no empty database";
  EXPECT_FALSE(unknown.GetCount());
  // GetSize has no error to report here and gives 0, unlike the reads above it.
  EXPECT_EQ(unknown.GetSize(), 0);
}

TEST_F(DatabaseTest, RowsComeBackInCreationOrderTiesInIdOrder) {
  ScopedZone zone("CET-1");
  ASSERT_TRUE(db_.Open());
  // Stored out of order on purpose. MIDs 1 and 2 fall into the same second once the milliseconds
  // are cut; by milliseconds 2 would come first, but the tie goes to the lower id, and MID 1 was
  // stored earlier.
  ASSERT_TRUE(db_.Store(Row(3, 1'700'000'002'000)));
  ASSERT_TRUE(db_.Store(Row(1, 1'700'000'000'999)));
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'000'001)));  // the same second as MID 1
  ASSERT_TRUE(db_.Store(Row(4, 1'700'000'001'500, R"({"Data":"x"})")));

  // An error and an empty store both become nullopt here, so the one assertion that follows covers
  // both.
  auto first = db_.GetFirst().value_or(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Mid, 1);
  EXPECT_EQ(first->Created, 1'700'000'000);
  auto last = db_.GetLast().value_or(std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Mid, 3);
  std::vector<Message> page;
  // Asks for three of the four rows, so the latest one, MID 3, is left out although it was stored
  // first.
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
  // Deleting a row that is gone is a success with the value false, not an error; compare the
  // read-only disk test, where the deletion itself fails.
  EXPECT_EQ(db_.Delete(*first), false) << "already gone";
  EXPECT_EQ(db_.GetFirst().value()->Mid, 2);
}

TEST_F(DatabaseTest, FileShrinksAfterDeletes) {
  ASSERT_TRUE(db_.Open());
  const std::string data(10000, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db_.Store(Row(i, 1'700'000'000'000 + i * 1000, data)));
  const auto full = db_.GetSize();
  // Fifty texts of 10,000 bytes make 500,000 bytes before any overhead.
  EXPECT_GT(full, 500000);
  EXPECT_EQ(full, static_cast<std::int64_t>(fs::file_size(path_)));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(db_.Delete(*db_.GetFirst().value()), true);
  // Ten of fifty rows remain, about a fifth of the data. The file gets below half only because
  // full auto-vacuum gives free pages back at each commit; otherwise they would stay in the file
  // for reuse.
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
  // Store is the one call here that opens a closed database by itself; the reads and Delete above
  // report it instead.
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
    // Dropped through a second connection while db_ stays open, so db_ meets the loss in its own
    // statements and not in Open.
    other.exec(R"(DROP TABLE "messages")");
  }
  std::vector<Message> page;
  // The elements of a braced list are evaluated from left to right, so the calls run in the order
  // written. ErrorIn keeps just the error of each, and an empty one means a call that wrongly
  // succeeded.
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
  // A failed Get must not leave rows behind in the caller's vector.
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
  // The first round opens the existing empty file with mode 0644; the second finds no file, since
  // the first removed it, and creates one. Both ways must end at 0600.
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

  // The counter is only ever compared as a difference around one call, so syncs from the setup do
  // not matter. The cost of this single store is the measure for the batch below.
  std::int64_t before = testing::SyncCalls();
  ASSERT_TRUE(db_.Store(Row(2, 1'700'000'000'000)));
  const std::int64_t one = testing::SyncCalls() - before;
  EXPECT_GT(one, 0) << "synchronous=FULL syncs each transaction";
  before = testing::SyncCalls();
  const auto rows = Rows(100, 200, 10);
  ASSERT_TRUE(db_.StoreAll(rows));
  EXPECT_EQ(testing::SyncCalls() - before, one) << "a hundred rows sync as often as one";
  // Two single rows and the hundred of the batch.
  EXPECT_EQ(db_.GetCount(), 102);

  std::vector<Message> stored;
  ASSERT_TRUE(db_.Get(200, stored));
  before = testing::SyncCalls();
  ASSERT_EQ(db_.Delete(stored.front()), true);
  const std::int64_t delete_one = testing::SyncCalls() - before;
  before = testing::SyncCalls();
  // The first of the 102 rows has just been deleted alone to measure one transaction; the other
  // 101 go in one batch, which must cost no more syncs.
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
  // The last case needs more than two parts: of 1801 rows 600 are deleted, and the remaining 1201
  // are carried as 500, 500 and 201. Only the damaged leaf page loses rows; damage confined to the
  // first page must lose none.
  for (const auto& c : std::vector<Case>{{"header destroyed", 0, 0, 100, false, true},
                                         {"header destroyed while open", 0, 0, 100, true, true},
                                         {"first page's b-tree header destroyed", 0, 100, 8, false, true},
                                         {"header and schema destroyed", 0, 0, 4096, false, true},
                                         {"one leaf page damaged", -1, 0, 8, false, false},
                                         {"header destroyed, rows for three parts", 0, 0, 100, false, true, 1801}}) {
    SCOPED_TRACE(c.name);
    RemoveStoreFiles();
    ASSERT_TRUE(db_.Open());
    auto rows = Rows(c.count, 1000);
    // Index 19 is MID 20, which is no multiple of 3, so the row survives the deletions below and
    // can mark its page.
    rows[19].MsgData = marked;
    ASSERT_TRUE(db_.StoreAll(rows));
    // Sent rows leave gaps: a carried row keeps its own id, not the next one free.
    std::vector<Message> sent;
    for (std::int64_t id = 3; id <= c.count; id += 3)
      sent.push_back(Message{.ID = id, .MsgData = "", .Mid = id, .Created = 0});
    ASSERT_EQ(db_.DeleteAll(sent), static_cast<std::int64_t>(sent.size()));
    const auto stored = static_cast<std::int64_t>(c.count - sent.size());
    if (!c.while_open) db_.Close();
    {
      const std::int64_t page = c.page >= 0 ? c.page : page_of_mark();
      // A page given by the case may be 0, but the marked row must be on a later one, since the
      // leaf case is not meant to hit the header.
      ASSERT_GT(page, c.page >= 0 ? -1 : 0);
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(page * 4096 + c.offset);
      const std::string garbage(c.length, '\x5a');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Taken after the damage and before the store reacts to it, to show at the end that the kept
    // file still has its full length.
    const auto damaged_size = fs::file_size(path_);
    // With the handle still open nothing is reopened here: the Store that follows has to notice
    // the damage, start the fresh file and still keep its message.
    if (!c.while_open) {
      ASSERT_TRUE(db_.Open());
    }
    // The next message lands in the fresh file whatever the damage was, after what was carried.
    ASSERT_TRUE(db_.Store(Row(100'000, 1'700'100'000'000)));
    std::vector<Message> kept;
    ASSERT_TRUE(db_.Get(2 * c.count, kept));
    // The new message and at least one carried row; the new one is taken off before the carried
    // rows are counted.
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.back().Mid, 100'000);
    EXPECT_GT(kept.back().ID, c.count) << "after the carried ids";
    kept.pop_back();
    const auto carried = static_cast<std::int64_t>(kept.size());
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].Mid, kept[i].Mid) << "in their order";
    for (const auto& row : kept) {
      EXPECT_EQ(row.ID, row.Mid) << "rows keep their ids";
      EXPECT_NE(row.ID % 3, 0) << "a sent row stays gone";
      // MIDs start at 1 and the vector at 0, so the row as it was stored is found at Mid - 1.
      EXPECT_EQ(row.Created, rows[row.Mid - 1].Created);
      EXPECT_EQ(row.MsgData, rows[row.Mid - 1].MsgData);
    }
    if (c.all_carried) {
      EXPECT_EQ(carried, stored);
      EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(carried) + ", could not be read or kept:0"));
    } else {
      // The rows of the damaged page are lost and counted; those of every other page are kept.
      EXPECT_GT(carried, stored * 3 / 4);
      // Of 40 rows 13 were deleted and 27 stay. 27 * 3 / 4 is 20 in whole numbers, so between 21
      // and 26 rows must be carried.
      EXPECT_LT(carried, stored);
      EXPECT_TRUE(std::none_of(kept.begin(), kept.end(), [](const Message& row) { return row.Mid == 20; }));
      EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(carried) + ", could not be read or kept:"));
    }
    EXPECT_TRUE(Logged("[ERRO]store database is damaged, kept as " + Waiting(1) + ", a new one is started"));
    EXPECT_FALSE(fs::exists(Waiting(1))) << "its carry-over has ended";
    ASSERT_TRUE(fs::exists(Kept())) << "kept for whoever wants to recover it";
    EXPECT_EQ(fs::file_size(Kept()), damaged_size);
    db_.Close();
  }
}

TEST_F(DatabaseTest, ADamagedFileIsReadInPartsFromAnyIdUntilOneIsRefused) {
  ASSERT_TRUE(db_.Open());
  ASSERT_TRUE(db_.StoreAll(Rows(1201, 100)));
  db_.Close();
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(100, '\x5a').data(), 100);
  }
  // The last id is found although the first 100 bytes of the file, its header, are gone.
  EXPECT_EQ(SalvageLastID(path_.string()), 1201);
  struct Case {
    std::int64_t after;
    int refuse;  // the part (from 1) that is refused; 0: none
    std::vector<std::size_t> parts;
    std::int64_t taken;
    std::int64_t refused;
  };
  // After id 700, 501 rows remain, which makes parts of 500 and 1. After the last id no part is
  // offered at all. When the second part is refused, 500 rows count as taken and 500 as refused,
  // and the last 201 are not offered.
  for (const auto& c : std::vector<Case>{{0, 0, {500, 500, 201}, 1201, 0},
                                         {700, 0, {500, 1}, 501, 0},
                                         {1201, 0, {}, 0, 0},
                                         // A refused part ends the walk: it and what follows wait for another.
                                         {0, 2, {500, 500}, 500, 500}}) {
    SCOPED_TRACE(c.after);
    std::vector<std::size_t> parts;
    std::vector<std::int64_t> ids;
    const auto salvaged = SalvageRows(
        path_.string(),
        [&](const SalvagePart& part) {
          // The size is noted before the refusal, so a refused part is listed in parts while its
          // ids are not in ids.
          parts.push_back(part.rows.size());
          if (static_cast<int>(parts.size()) == c.refuse) return false;
          for (const auto& row : part.rows) ids.push_back(row.ID);
          return true;
        },
        c.after);
    EXPECT_TRUE(salvaged.opened);
    // A refusal ends the walk too, but it is reported through refused and not as a stop.
    EXPECT_FALSE(salvaged.stopped);
    EXPECT_EQ(parts, c.parts);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.taken));
    // No rows were deleted, so the ids must follow each other without a gap from the one after
    // c.after.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], c.after + static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(salvaged.taken, c.taken);
    EXPECT_EQ(salvaged.refused, c.refused);
    EXPECT_EQ(salvaged.unreadable, 0);
  }
}

TEST_F(DatabaseTest, TheCarryTakesWhatSQLiteReadsRowByRow) {
  struct Case {
    int count;
    std::size_t bytes;
    int pages;
  };
  // Short rows lie many to a page and long ones only a few, so the same number of overwritten
  // pages costs very different numbers of rows, and the marked page sits elsewhere in the file.
  for (const auto& c : std::vector<Case>{{600, 100, 1}, {600, 100, 2}, {600, 100, 3}, {300, 1000, 1}, {300, 1000, 2}}) {
    SCOPED_TRACE(std::to_string(c.count) + " rows of " + std::to_string(c.bytes) +
                 " bytes, pages overwritten: " + std::to_string(c.pages));
    const auto readable = DamagedFile(c.count, c.bytes, c.pages);
    ASSERT_TRUE(db_.Open());
    // Open does the whole carry-over before it returns, so the file can be closed and compared at
    // once.
    db_.Close();
    EXPECT_TRUE(SameRows(RowsOf(path_), readable));
  }
}

TEST_F(DatabaseTest, ACarryKilledAtAnyStepGoesOnAtTheNextOpen) {
  struct Case {
    std::string name;
    CarryStep step;
    int count;  // the time the step is reached
  };
  // The count chooses which part is hit. A part that was written but not committed must be carried
  // again, while one that was committed but not noted must not appear twice.
  for (const auto& c : std::vector<Case>{{"set aside, no fresh file yet", CarryStep::kSetAside, 1},
                                         {"first part not committed", CarryStep::kPartWritten, 1},
                                         {"second part committed, not noted", CarryStep::kPartCommitted, 2},
                                         {"third part not committed", CarryStep::kPartWritten, 3},
                                         {"every part carried, file not renamed", CarryStep::kCarried, 1}}) {
    SCOPED_TRACE(c.name);
    const auto readable = DamagedFile(3000, 1000);
    // Parts hold up to 500 rows, so more than 2000 readable rows make at least five parts, and the
    // third one asked for above exists.
    ASSERT_GT(readable.size(), 2000u);
    {
      std::string output;
      // The child asks the same fake platform for the disks and so opens the very file damaged
      // here. The child is held only to the end of this block, where its destructor kills it
      // before db_ opens the file.
      const auto child = StoppedChild::Run(platform_.platform().core_address(), c.step, c.count, &output);
      ASSERT_TRUE(child) << "the child never reached the step:\n" << output;
    }  // killed
    ASSERT_TRUE(fs::exists(Waiting(1)));
    ASSERT_TRUE(db_.Open());
    db_.Close();
    EXPECT_TRUE(SameRows(RowsOf(path_), readable)) << "every readable row once, with its id";
    // The total covers both runs, so rows committed before the kill are counted as well.
    EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(readable.size()) + ","));
    EXPECT_FALSE(fs::exists(Waiting(1)));
    EXPECT_FALSE(fs::exists(Waiting(1) + kCarriedSuffix));
    EXPECT_TRUE(fs::exists(Kept()));
  }
}

TEST_F(DatabaseTest, AStopEndsACarryThatTheNextOpenFinishes) {
  const auto readable = DamagedFile(3000, 1000);
  const auto ctx = internal::task::Context::WithCancel(internal::task::Context::Background());
  SqliteDB stopping("System", "voq-1.db", internal::util::LogNewWithSink(lines_, false), ctx);
  int parts = 0;
  stopping.ObserveCarryForTesting([&](CarryStep step) {
    // Cancelled from within the carry-over, right after the second commit: two parts of 500 give
    // the 1000 rows in the log line below.
    if (step == CarryStep::kPartCommitted && ++parts == 2) ctx->cancel();
  });
  ASSERT_TRUE(stopping.Open()) << "the fresh file serves";
  EXPECT_EQ(parts, 2) << "no part after the stop";
  EXPECT_TRUE(Logged("store database carry-over stopped, msg carried:1000, the rest is carried at the next open from " +
                     Waiting(1)));
  // The damaged file gets its final name only when its carry-over is complete; until then it keeps
  // its numbered one, by which the next open finds it.
  EXPECT_FALSE(fs::exists(Kept()));
  // What arrives meanwhile (or what memory holds at the stop) takes an id no waiting row holds.
  const Message arrived = Row(900'000, 1'700'100'000'000, "arrived");
  ASSERT_TRUE(stopping.Store(arrived));
  ASSERT_TRUE(stopping.Reopen()) << "a reopen with the context ended carries nothing";
  EXPECT_TRUE(fs::exists(Waiting(1)));
  stopping.Close();

  ASSERT_TRUE(db_.Open());
  auto want = readable;
  auto got = RowsOf(path_);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Mid, arrived.Mid);
  // The damaged file held ids up to 3000. A new row must get a higher one, or it would take the
  // place of a row still waiting.
  EXPECT_GT(got.back().ID, 3000);
  // The id is the store's choice, so the expected row is taken from the result, after its MID and
  // the range of its id have been checked.
  want.push_back(got.back());
  EXPECT_TRUE(SameRows(got, want));
  EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(readable.size()) + ","));
  EXPECT_FALSE(fs::exists(Waiting(1)));
  db_.Close();
}

TEST_F(DatabaseTest, AStopFromAnotherTaskEndsTheCarryWhereverItIs) {
  const auto readable = DamagedFile(3000, 1000);
  const auto ctx = internal::task::Context::WithCancel(internal::task::Context::Background());
  SqliteDB stopping("System", "voq-1.db", internal::util::LogNewWithSink(lines_, false), ctx);
  std::mutex mutex;
  std::condition_variable first_part;
  bool carrying = false;
  int parts = 0;
  // Runs on the thread that calls Open, so parts needs no lock; only carrying is shared with the
  // stopper and guarded by the mutex.
  stopping.ObserveCarryForTesting([&](CarryStep step) {
    if (step != CarryStep::kPartCommitted) return;
    if (++parts == 1) {
      std::lock_guard lock(mutex);
      carrying = true;
      first_part.notify_all();
    }
    // The stop lands while the second or third part is read or written, at the latest here.
    if (parts == 3) ctx->wait_for(std::chrono::seconds(60));
  });
  std::jthread stopper([&] {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping, so a notification sent before this thread gets
    // here is not lost.
    first_part.wait_for(lock, std::chrono::seconds(60), [&] { return carrying; });
    ctx->cancel();
  });
  ASSERT_TRUE(stopping.Open());
  stopper.join();
  EXPECT_TRUE(Logged("store database carry-over stopped"));
  stopping.Close();
  ASSERT_TRUE(fs::exists(Waiting(1)));
  ASSERT_TRUE(db_.Open());
  db_.Close();
  // The test does not fix where the stop lands; whatever the first run had committed, the two
  // together must give each readable row once.
  EXPECT_TRUE(SameRows(RowsOf(path_), readable));
}

TEST_F(DatabaseTest, ASecondDamageKeepsTheFileStillBeingCarried) {
  const auto readable = DamagedFile(1500, 1000);
  const Message arrived = Row(900'000, 1'700'100'000'000, "arrived");
  {
    const auto ctx = internal::task::Context::WithCancel(internal::task::Context::Background());
    SqliteDB first("System", "voq-1.db", internal::util::LogNewWithSink(lines_, false), ctx);
    EXPECT_EQ(first.Generation(), 0u);
    first.ObserveCarryForTesting([&](CarryStep step) {
      // Stops after the first 500 rows, so the first damaged file is still needed when the fresh
      // one is damaged.
      if (step == CarryStep::kPartCommitted) ctx->cancel();
    });
    ASSERT_TRUE(first.Open());
    EXPECT_EQ(first.Generation(), 1u) << "another file is behind the store";
    ASSERT_TRUE(first.Store(arrived));
    ASSERT_TRUE(first.Reopen());
    EXPECT_EQ(first.Generation(), 1u) << "the same file";
    // The fresh file, with the first part and the new row, is damaged in its turn, among the
    // first part's rows: they are read again from the first file.
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    // Rows of about 1000 bytes lie three to a page, so the 500 carried ones take some 170 pages,
    // and page 50 is well among them.
    file.seekp(50 * 4096);
    file.write(std::string(4096, '\x5a').data(), 4096);
  }
  ASSERT_TRUE(fs::exists(Waiting(1)));
  // readable[499] is the last row of the first part. Fewer than 500 rows up to its id prove that
  // some carried rows were really hit, which the rest of the test depends on.
  ASSERT_LT(ReadableRowByRow(path_, readable[499].ID).size(), 500u) << "the damage hit the first part";
  ASSERT_TRUE(db_.Open());
  // Generations are counted by each SqliteDB object: db_ starts at 0 like first did and has
  // replaced the file once.
  EXPECT_EQ(db_.Generation(), 1u);
  EXPECT_TRUE(Logged("[ERRO]store database is damaged, kept as " + Waiting(2) + ", a new one is started"));
  auto got = RowsOf(path_);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Mid, arrived.Mid);
  auto want = readable;
  want.push_back(got.back());
  EXPECT_TRUE(SameRows(got, want)) << "the rest of the first file, and all the second held, once";
  EXPECT_FALSE(fs::exists(Waiting(1)));
  EXPECT_FALSE(fs::exists(Waiting(2)));
  EXPECT_TRUE(fs::exists(Kept()));
  db_.Close();
}

// Message ids are the senders' and often 0: a row of a waiting file whose id is taken in the fresh
// file is the same message only when the message itself is the same, never by its id alone.
TEST_F(DatabaseTest, ACarriedRowMeetingAnotherMessageAtItsIdKeepsBoth) {
  // Leaves a closed file with a single row. Every such file starts anew, so the three rows below
  // all get id 1 and, with MID 0, differ only in time and text.
  const auto write_one = [&](const Message& row) {
    RemoveStoreFiles();
    ASSERT_TRUE(db_.Open());
    ASSERT_TRUE(db_.Store(row));
    db_.Close();
  };
  // Outside the store's folder, because RemoveStoreFiles empties that folder each time write_one
  // runs.
  const fs::path copies = path_.parent_path().parent_path() / "copies";
  fs::create_directories(copies);
  const Message first = Row(0, 1'700'000'001'000, "first damaged file");
  const Message second = Row(0, 1'700'000'002'000, "second damaged file");
  const Message arrived = Row(0, 1'700'000'003'000, "arrived since");
  write_one(first);
  fs::copy_file(path_, copies / "first.db");
  write_one(second);
  fs::copy_file(path_, copies / "second.db");
  // The fresh file, where a row has taken id 1 again; the two files wait to be carried over.
  write_one(arrived);
  fs::copy_file(copies / "first.db", Waiting(1));
  fs::copy_file(copies / "second.db", Waiting(2));

  ASSERT_TRUE(db_.Open());
  std::vector<std::string> texts;
  for (const auto& row : RowsOf(path_)) texts.push_back(row.MsgData);
  // Which of the rows gets a new id is left open here, so the texts are compared without regard to
  // their order.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"arrived since", "first damaged file", "second damaged file"}));
  db_.Close();
  // Carried again (their notes gone), nothing doubles.
  for (const auto* name : {"first.db", "second.db"}) {
    // Each file is put back alone as the first waiting one. Its row already sits in the store,
    // perhaps under another id, and must be recognised by its content.
    fs::copy_file(copies / name, Waiting(1), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(db_.Open());
    db_.Close();
  }
  EXPECT_EQ(RowsOf(path_).size(), 3u);
}

TEST_F(DatabaseTest, APartThatFailsWaitsAndRowsSentMeanwhileStayGone) {
  const auto readable = DamagedFile(1500, 1000);
  int written = 0;
  db_.ObserveCarryForTesting([&](CarryStep step) {
    // Thrown before the commit, so the second part must leave nothing behind. The store catches it
    // and Open still succeeds with the first 500 rows.
    if (step == CarryStep::kPartWritten && ++written == 2) throw std::runtime_error("disk gone");
  });
  ASSERT_TRUE(db_.Open());
  EXPECT_TRUE(Logged("[ERRO]carry msg into the new store database failed, err:disk gone"));
  EXPECT_TRUE(Logged("store database carry-over paused, msg carried:500, the rest stays in " + Waiting(1)));
  // The engine sends what was carried and deletes it.
  std::vector<Message> sent;
  ASSERT_TRUE(db_.Get(2000, sent));
  // The limit of 2000 is more than could be there; exactly 500 shows that nothing of the failed
  // part was written.
  ASSERT_EQ(sent.size(), 500u);
  ASSERT_EQ(db_.DeleteAll(sent), 500);
  // Takes the failing observer away, so the reopen can finish the carry-over.
  db_.ObserveCarryForTesting(nullptr);
  ASSERT_TRUE(db_.Reopen());
  // Going by the rows present alone, the first 500 would look as if they had never been carried.
  // They must stay gone, so the carry-over has to go on from what it noted.
  EXPECT_TRUE(SameRows(RowsOf(path_), std::vector<Message>(readable.begin() + 500, readable.end())));
  EXPECT_TRUE(Logged("msg carried into the new one:" + std::to_string(readable.size()) + ","));
  EXPECT_FALSE(fs::exists(Waiting(1)));
  db_.Close();
}

TEST_F(DatabaseTest, AFileThatCannotBeReadAtAllIsKeptAsideAndSaysSo) {
  fs::create_directories(path_.parent_path());
  { std::ofstream(path_.string(), std::ios::binary) << std::string(3 * 4096, '\x5a'); }
  ASSERT_TRUE(db_.Open());
  // Nothing could be carried, yet the store works: it is open, empty and answers without an error.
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
  // A default Result counts as success, so the loop starts. A hundred batches of ten 1000-byte
  // rows are about 1 MB against a disk of 256 KiB, so one of them has to fail.
  for (int batch = 0; batch < 100 && result; ++batch) {
    result = db_.StoreAll(Rows(10, 1000, stored + 1));
    // Counts only whole batches, so the comparison with GetCount below shows whether a failed one
    // left rows behind. It also gives the next batch its first MID.
    if (result) stored += 10;
  }
  ASSERT_FALSE(result) << "the disk never filled";
  EXPECT_TRUE(IsDiskFull(result.error())) << result.error().message();
  EXPECT_GT(stored, 0);
  EXPECT_EQ(db_.GetCount(), stored) << "nothing of the failed batch was written";
  // disk is a local and db_ a member that outlives it; without this the file would still be open
  // when the small disk is taken away.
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
  // Opening succeeds on a read-only disk, and only the writes fail. The error must not pass for a
  // full disk, which IsDiskFull tells apart.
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
  // Once the disk can be written again, the same message is stored after a plain reopen, next to
  // the three rows that were there.
  EXPECT_TRUE(db_.Store(Row(4, 1'700'000'004'000)));
  EXPECT_EQ(db_.GetCount(), 4);
  db_.Close();
}

}  // namespace
}  // namespace voq::plugin::store::database
