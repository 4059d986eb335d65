// The store-and-forward engine with the real worker, a real database file and a test connection on
// the worker's IPC socket.
#include "plugin/store/storer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/ipc/control.h"
#include "pkg/ipc/json.h"
#include "plugin/store/database/small_disk.h"
#include "plugin/store/database/sqlite_db.h"
#include "plugin/store/database/sync_counter.h"
#include "plugin/store/database/time_text.h"
#include "plugin/store/store_test_fixture.h"

namespace voq::plugin::store {
namespace {

using namespace std::chrono_literals;
using testing::Message;
using testing::TestConnection;
using ::voq::testing::support::Eventually;

class StorerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    StartWorker();
  }
  void BeforeWorkerStop() override {
    engine_.reset();
    disk_.reset();
  }

  Storer& Engine(StorerConfEntry conf, std::optional<StorerOptions> options = std::nullopt) {
    engine_ = std::make_unique<Storer>("voq-1", (folder() / "voq-1.json").string(),
                                       options ? *options : FastOptions());
    engine_->Conf() = std::move(conf);
    return *engine_;
  }
  static StorerConfEntry Enabled(std::int64_t ttl = 0, std::int64_t cap_mb = 10, const std::string& drop = "oldest") {
    StorerConfEntry conf = DefaultStorerConf();
    conf.Enable = true;
    conf.TargetDiskName = "Data";
    conf.TimeToLiveSec = ttl;
    conf.DesiredDiskCacheSizeMB = cap_mb;
    conf.DropBehavior = drop;
    return conf;
  }
  // Starts an engine and a connection and waits for the registration.
  TestConnection& Running(StorerConfEntry conf, std::optional<StorerOptions> options = std::nullopt) {
    Engine(std::move(conf), std::move(options)).start(*worker_);
    auto& connection = Connect();
    EXPECT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady; }));
    EXPECT_TRUE(connection.Registered());
    return connection;
  }
  // Hands messages back and waits until the engine has begun to store the last one.
  void HandBack(TestConnection& connection, const std::vector<pkg::ipc::MessageData>& messages) {
    for (const auto& message : messages) ASSERT_TRUE(connection.HandBack(message));
    const std::string last = "store MID: " + std::to_string(messages.back().messageid());
    ASSERT_TRUE(Eventually([&] { return Logged(last); })) << last;
  }
  // Waits until the table holds exactly these message ids, in creation order.
  bool StoredAre(const std::vector<std::int64_t>& ids) {
    return Eventually([&] { return StoredIDs() == ids; });
  }

  // The database's folder turned read-only under the engine; the test fails where it cannot be.
  std::unique_ptr<testing::ReadOnlyBind> ReadOnly() {
    std::string why;
    auto bind = testing::ReadOnlyBind::Mount(DatabaseFile().parent_path(), &why);
    if (!bind) ADD_FAILURE() << why << " (the store's disk tests need root)";
    return bind;
  }
  // Rows written straight into the database file, as an earlier run of the engine left them.
  void StoreBefore(std::int64_t first, std::int64_t last, const std::string& data) {
    database::SqliteDB db("Data", "voq-1.db", internal::util::LogNew());
    ASSERT_TRUE(db.Open());
    std::vector<database::Message> rows;
    for (std::int64_t id = first; id <= last; ++id) {
      const auto message = Message(id, 1'700'000'000'000 + id * 1000, data);
      rows.push_back({.ID = 0,
                      .MsgData = pkg::ipc::JSONText(pkg::ipc::ToJSON(message)),
                      .Mid = id,
                      .Created = database::CreatedSeconds(message.created())});
    }
    ASSERT_TRUE(db.StoreAll(rows));
  }
  std::vector<std::int64_t> DeliveredIDs(const TestConnection& connection) {
    std::vector<std::int64_t> ids;
    for (const auto& d : connection.Delivered()) ids.push_back(d.message.messageid());
    return ids;
  }

  // A tmpfs of size bytes over the disk "Data"; the test fails where it cannot be mounted.
  std::unique_ptr<testing::SmallDisk> SmallDisk(std::size_t size) {
    std::string why;
    auto disk = testing::SmallDisk::Mount(folder() / "disk", size, &why);
    if (!disk) ADD_FAILURE() << why << " (the store's disk tests need root)";
    return disk;
  }
  // Writes garbage over the database file's first bytes, where SQLite keeps its header.
  void DestroyHeader() {
    std::fstream file(DatabaseFile(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(100, 'Z');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  static std::vector<std::int64_t> Range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }

  // Another program fills the disk "Data" but for about `left` bytes.
  void FillDiskLeaving(std::uintmax_t left) {
    const auto filler = folder() / "disk" / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    out.close();
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - left);
  }

  std::unique_ptr<Storer> engine_;
  // Unmounted once the engine has closed its file.
  std::unique_ptr<testing::SmallDisk> disk_;
};

// The mounts of these tests stay in this process (see EnterPrivateMountNamespace).
const bool kStorerTestPrivateMounts = testing::EnterPrivateMountNamespace();

TEST_F(StorerTest, WaitsForItsConnectionRegistersAndStoresWhileTheConnectionIsDown) {
  Engine(Enabled()).start(*worker_);
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kWaiting; }));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(DatabaseFile()); })) << "opened before registering";

  auto& connection = Connect();
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady; }));
  EXPECT_EQ(connection.ControlWords(), std::vector<std::string>{"register-receiver"});
  EXPECT_TRUE(Logged("register receiver success"));

  // Down: what the worker's message route sends goes back to the store and stays there.
  const auto message = Message(7, 1'700'000'000'999, R"({"v":1})");
  HandBack(connection, {message, Message(8, 1'700'000'001'000, "second")});
  ASSERT_TRUE(StoredAre({7, 8}));
  ASSERT_TRUE(Eventually([&] { return Logged("connection status:false"); }));
  EXPECT_EQ(StoredIDs().size(), 2u) << "nothing is sent while down";

  // The row keeps the whole message; its creation time is in whole seconds.
  SQLite::Database db(DatabaseFile().string());
  SQLite::Statement row(db, R"(SELECT "msgData", "created" FROM "messages" WHERE "mid" = 7)");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), pkg::ipc::JSONText(pkg::ipc::ToJSON(message)));
  EXPECT_EQ(database::ParseDatabaseTime(row.getColumn(1).getString()), 1'700'000'000);
}

TEST_F(StorerTest, TimeToLivePurgesExpiredHeadsAndKeepsTheRest) {
  auto& connection = Running(Enabled(7200));
  const std::int64_t now = NowMs();
  HandBack(connection,
           {Message(1, now - 7201'000, "expired"), Message(2, now - 3600'000, "kept"), Message(3, now, "new")});
  ASSERT_TRUE(StoredAre({2, 3}));
  ASSERT_TRUE(Eventually([&] { return engine_->HeadTime() == (now - 3600'000) / 1000; }));
  EXPECT_TRUE(Eventually([&] { return Logged("delete msg, MID: 1, created: "); }));

  // A creation time in seconds (as the worker's message route fills it in) is not read as 1970.
  HandBack(connection, {Message(4, now / 1000 - 60, "seconds")});
  EXPECT_TRUE(StoredAre({2, 4, 3}));
}

TEST_F(StorerTest, WithoutTimeToLiveNothingExpires) {
  auto& connection = Running(Enabled(0));
  HandBack(connection, {Message(1, 1'000'000'000'000, "old")});
  ASSERT_TRUE(Eventually([&] { return engine_->HeadTime() == 1'000'000'000; }));
  EXPECT_TRUE(StoredAre({1}));
}

TEST_F(StorerTest, DropsAtTheSizeCap) {
  struct Case {
    std::int64_t cap_mb;
    std::string drop;
    bool keeps_newest;
  };
  const std::string big(100'000, 'x');
  for (const auto& c : {Case{1, "oldest", true}, Case{1, "newest", false}, Case{1, "anything", false}}) {
    SCOPED_TRACE(c.drop);
    auto& connection = Running(Enabled(0, c.cap_mb, c.drop));
    const std::string said = std::string("store over its size cap of 1000000 bytes, drop ") +
                             (c.keeps_newest ? "oldest" : "newest") + " msg, MID:";
    const std::size_t said_before = LoggedTimes(said);
    std::vector<pkg::ipc::MessageData> messages;
    for (int id = 1; id <= 14; ++id) messages.push_back(Message(id, NowMs() + id, big));
    HandBack(connection, messages);
    // Oldest: the newest rows stay. Any other text: each new row is dropped as the newest.
    auto dropped_right = [&](const std::vector<std::int64_t>& ids) {
      if (ids.empty() || ids.size() >= 14) return false;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto expected =
            c.keeps_newest ? 14 - static_cast<std::int64_t>(ids.size() - 1 - i) : static_cast<std::int64_t>(i) + 1;
        if (ids[i] != expected) return false;
      }
      return engine_->DB()->GetSize() <= 1'000'000;
    };
    // Acknowledged messages are going: said at the default level, with a count.
    EXPECT_TRUE(Eventually([&] { return LoggedTimes(said) > said_before && dropped_right(StoredIDs()); }))
        << said << " " << ::testing::PrintToString(StoredIDs());
    engine_.reset();
    connection_.reset();
    std::filesystem::remove(DatabaseFile());
  }
}

TEST_F(StorerTest, ZeroCapEmptiesTheTableOnEveryMessage) {
  auto& connection = Running(Enabled(0, 0));
  HandBack(connection, {Message(1, NowMs(), "a"), Message(2, NowMs(), "b")});
  ASSERT_TRUE(Eventually([&] { return Logged("delete msg, MID:2, db size:"); }));
  EXPECT_TRUE(StoredIDs().empty());
  EXPECT_TRUE(Eventually([&] { return Logged("skip delete msg data, size:"); }));
}

TEST_F(StorerTest, ResendsInCreationOrderSpacedAndDeletesTheRows) {
  auto conf = Enabled();
  conf.SendDelayMillsecond = 100;
  auto& connection = Running(conf);
  const std::int64_t base = NowMs();
  HandBack(connection, {Message(1, base + 3000, "c"), Message(2, base + 1000, "a"),
                        Message(3, 1'700'000'000'999, "oldest"), Message(4, base + 2000, "b")});
  const auto up = TestConnection::Clock::now();
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.DeliveredCount() == 4; }));
  const auto delivered = connection.Delivered();
  std::vector<std::int64_t> order;
  for (const auto& d : delivered) order.push_back(d.message.messageid());
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 4, 1}));
  EXPECT_EQ(delivered[0].message.created(), 1'700'000'000'999) << "the re-send keeps the milliseconds";
  EXPECT_EQ(delivered[0].message.data(), "oldest");
  EXPECT_EQ(delivered[0].message.topic(), "dev/data");
  ASSERT_EQ(delivered[0].message.properties_size(), 1);
  EXPECT_EQ(delivered[0].message.properties(0).value(), "1");
  // The first send comes after the connection is up, and each next one 100 ms after the last: the
  // last arrives 300 ms after the rise at the earliest. (Gaps between arrivals are no measure:
  // one message may spend longer on its way than the next.)
  EXPECT_GE(delivered.back().at - up, 300ms);
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_TRUE(Logged("re-send msg data from db count:4"));
}

TEST_F(StorerTest, DisconnectDuringResendStopsAtTheNextRow) {
  auto conf = Enabled();
  conf.SendDelayMillsecond = 300;
  auto& connection = Running(conf);
  std::vector<pkg::ipc::MessageData> messages;
  for (int id = 1; id <= 5; ++id) messages.push_back(Message(id, NowMs() + id, "m"));
  HandBack(connection, messages);

  std::atomic<std::size_t> delivered_at_down{0};
  connection.SetOnDelivered([&](const TestConnection::Delivery&) {
    if (delivered_at_down != 0) return;
    EXPECT_TRUE(connection_->SetUp(false));
    delivered_at_down = connection_->DeliveredCount();
  });
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return Logged("re-send process canceled because connection disconnect"); }));
  // A message in flight when the state turned is handed back and stored again: none is lost.
  ASSERT_TRUE(Eventually([&] { return StoredIDs().size() + connection.DeliveredCount() == 5; }));
  EXPECT_LE(connection.DeliveredCount(), delivered_at_down.load() + 1);
  EXPECT_GE(StoredIDs().size(), 3u);
  EXPECT_EQ(connection.Delivered().front().message.messageid(), 1);
}

// A re-sent row leaves the file only once the connection has answered the mark that follows its
// page: until then it is on its way (in the stream, the connection's queue, the MQTT client) and
// would be lost with the process. At most two pages wait for their answer at once.
TEST_F(StorerTest, ResentRowsStayInTheFileUntilTheConnectionAnswersForThem) {
  StoreBefore(1, 250, "m");
  auto& connection = Running(Enabled());
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 2; }));
  EXPECT_EQ(connection.DeliveredCount(), 200u) << "two pages of 100, then the re-send waits for an answer";
  EXPECT_EQ(StoredIDs(), Range(1, 250)) << "nothing sent is deleted before its answer";
  const auto sending = DatabaseFile().string() + ".sending";
  ASSERT_TRUE(std::filesystem::exists(sending)) << "the rows on their way are named beside the file";

  connection.SetAnswerMarks(true);
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_EQ(DeliveredIDs(connection), Range(1, 250)) << "each once, in order";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(sending); }));
}

// Stopped (or killed) before the answer, the rows stay: the next engine sends them again and says
// how many the cloud may have received twice.
TEST_F(StorerTest, RowsWithoutAnAnswerAtTheStopAreSentAgainAndCounted) {
  StoreBefore(1, 30, "m");
  auto& connection = Running(Enabled());
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 1; }));
  ASSERT_EQ(connection.DeliveredCount(), 30u);
  engine_->stop();
  EXPECT_EQ(StoredIDs(), Range(1, 30));

  connection.SetAnswerMarks(true);
  engine_->start(*worker_);
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_TRUE(Logged("the cloud may receive them twice, count:30"));
  EXPECT_EQ(connection.DeliveredCount(), 60u);
}

// A row handed back while on its way (the link fell) stays in the file as it is: the answer that
// follows deletes the others of its page, and no second copy of it is made.
TEST_F(StorerTest, ARowHandedBackWhileOnItsWayStaysAndIsNotCopied) {
  StoreBefore(1, 5, "m");
  auto& connection = Running(Enabled());
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 1; }));
  ASSERT_TRUE(connection.SetUp(false));
  const auto delivered = connection.Delivered();
  ASSERT_EQ(delivered.size(), 5u);
  ASSERT_TRUE(connection.HandBack(delivered[2].message));
  connection.SetAnswerMarks(true);
  ASSERT_TRUE(StoredAre({3}));
  EXPECT_FALSE(Logged("store MID: 3")) << "taken back, not stored anew";
}

// On a slow link a page may wait long for its answer: its rows are never sent a second time while
// the stream that took them lives, and the late answer still settles them.
TEST_F(StorerTest, APageStillOnItsWayIsNeverSentAgainAndALateAnswerSettlesIt) {
  StoreBefore(1, 150, "m");
  auto options = FastOptions();
  options.resend_patience = 50ms;
  auto& connection = Running(Enabled(), options);
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 2; }));
  ASSERT_TRUE(Eventually([&] { return LoggedTimes("page(s) still on their way") >= 5; }))
      << "many times the patience, and many passes";
  EXPECT_EQ(connection.DeliveredCount(), 150u) << "nothing went twice";
  for (const auto& delivery : connection.Delivered()) {
    EXPECT_EQ(delivery.message.rowid(), delivery.message.messageid()) << "each carries its row";
  }
  connection.SetAnswerMarks(true);
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_EQ(DeliveredIDs(connection), Range(1, 150));
}

// The connection leaves with rows on their way, after it handed some of them back: what it handed
// back before its stream ended is read first, so each row stays in the file once, as it was, and
// goes again on the next stream.
TEST_F(StorerTest, RowsHandedBackJustBeforeTheStreamEndsStayOnce) {
  StoreBefore(1, 40, "m");
  auto& connection = Running(Enabled());
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 1; }));
  ASSERT_TRUE(connection.SetUp(false));
  for (const auto& delivery : connection.Delivered()) ASSERT_TRUE(connection.HandBack(delivery.message));
  connection_.reset();  // its stream ends
  ASSERT_TRUE(Eventually([&] { return Logged("the connection's stream ended before it answered"); }));
  EXPECT_EQ(StoredIDs(), Range(1, 40)) << "no copies, none lost";
  EXPECT_FALSE(Logged("store MID: 1")) << "taken back, not stored anew";

  auto& again = Connect();
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady && again.Registered(); }));
  ASSERT_TRUE(again.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_EQ(DeliveredIDs(again), Range(1, 40));
}

// A message of the worker's route that the connection hands back: its sender hears of it once it is
// in the file, and is told to try again when the store cannot write it.
TEST_F(StorerTest, TheRoutesSenderHearsOnceItsMessageIsInTheFile) {
  auto& connection = Running(Enabled());
  const auto entry = worker_->GetClientPool().Get("voq-1");
  ASSERT_NE(entry, nullptr);
  auto ticket = entry->MessageReceipts()->Open();
  auto message = Message(5, NowMs(), "from the route");
  message.set_receipt(ticket->Number());
  ASSERT_TRUE(connection.HandBack(message));
  EXPECT_EQ(ticket->Wait(internal::task::Context::WithTimeout(internal::task::Context::Background(), 20s)),
            pkg::ipc::Fate::kStored);
  EXPECT_EQ(StoredIDs(), std::vector<std::int64_t>{5});

  // A read-only folder: nothing can be written, and the sender is told so.
  auto bind = ReadOnly();
  if (!bind) return;
  ticket = entry->MessageReceipts()->Open();
  message = Message(6, NowMs(), "not written");
  message.set_receipt(ticket->Number());
  ASSERT_TRUE(connection.HandBack(message));
  std::string why;
  EXPECT_EQ(ticket->Wait(internal::task::Context::WithTimeout(internal::task::Context::Background(), 20s), &why),
            pkg::ipc::Fate::kRefused);
  EXPECT_NE(why.find("try again later"), std::string::npos) << why;
}

// The sending mark is the store's own file in a folder other programs may write: a pipe put in its
// place holds neither the start nor the stop, and is not read.
TEST_F(StorerTest, ASendingMarkThatIsNoRegularFileHoldsNothing) {
  std::filesystem::create_directories(DatabaseFile().parent_path());
  const auto mark = DatabaseFile().string() + ".sending";
  ASSERT_EQ(::mkfifo(mark.c_str(), 0644), 0);
  auto& connection = Running(Enabled());
  EXPECT_TRUE(Logged("cannot be read (read " + mark + ": a named pipe, not a regular file): removed"));
  EXPECT_FALSE(std::filesystem::exists(mark));
  HandBack(connection, {Message(1, NowMs(), "a")});
  EXPECT_TRUE(StoredAre({1}));
  const auto tmp = mark + ".tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0);
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 1; }));
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_regular_file(mark, error)) << "written through a file of its own";
  engine_->stop();
}

TEST_F(StorerTest, StopSendsTerminateThenDeregisters) {
  auto& connection = Running(Enabled());
  engine_->stop();
  EXPECT_EQ(connection.ControlWords(),
            (std::vector<std::string>{"register-receiver", "terminate-send", "deregister-receiver"}));
  EXPECT_FALSE(connection.Registered());
  EXPECT_TRUE(Logged("recv terminate message"));
  EXPECT_TRUE(Logged("deregister receiver success"));

  // Started again, it registers anew on the same stream.
  engine_->start(*worker_);
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady; }));
  EXPECT_TRUE(connection.Registered());
}

TEST_F(StorerTest, SilentConnectionCannotHoldTheStop) {
  auto& connection = Running(Enabled());
  connection.SetAnswerControl(false);
  engine_->stop();  // returns once the stop bound has passed
  EXPECT_TRUE(Logged("get deregister response failed, err:context canceled"));
  // The deregistration is still sent; the stop does not wait for it to arrive.
  EXPECT_TRUE(Eventually([&] {
    return connection.ControlWords() ==
           std::vector<std::string>{"register-receiver", "terminate-send", "deregister-receiver"};
  }));
  // A late reply is no registration: the next engine waits for its own.
  connection.SetAnswerControl(true);
  engine_->start(*worker_);
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady; }));
  HandBack(connection, {Message(1, NowMs(), "after")});
  EXPECT_TRUE(StoredAre({1}));
}

TEST_F(StorerTest, ControlWordsAreNotStoredAndUndecodableRowsAreDropped) {
  {
    // A damaged row, as only a broken file holds one, beside a good one.
    database::SqliteDB db("Data", "voq-1.db", internal::util::LogNew());
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Store({.ID = 0, .MsgData = "not json", .Mid = 1, .Created = 1'700'000'000}));
    const auto good = pkg::ipc::JSONText(pkg::ipc::ToJSON(Message(2, 1'700'000'001'000, "good")));
    ASSERT_TRUE(db.Store({.ID = 0, .MsgData = good, .Mid = 2, .Created = 1'700'000'001}));
  }
  auto& connection = Running(Enabled());
  auto word = pkg::ipc::RegisterReceiverRequest();
  auto not_a_word = pkg::ipc::ControlMessage("Register-receiver");
  not_a_word.set_created(NowMs());
  HandBack(connection, {word, not_a_word});
  EXPECT_TRUE(Logged("skip control message, MID:-1, data:register-receiver"));
  EXPECT_TRUE(StoredAre({1, 2, -1})) << "only the exact word is a control word";

  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.DeliveredCount() == 2; }));
  EXPECT_EQ(connection.Delivered()[0].message.data(), "good");
  EXPECT_EQ(connection.Delivered()[1].message.data(), "Register-receiver");
  EXPECT_TRUE(Logged("re-send msg failed, err:"));
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
}

TEST_F(StorerTest, LostStreamRegistersAgainOnTheNewOne) {
  auto& first = Running(Enabled());
  (void)first;
  connection_.reset();  // the connection's stream ends
  ASSERT_TRUE(Eventually([&] { return Logged("recv err:"); }));
  auto& second = Connect();
  ASSERT_TRUE(Eventually([&] { return second.Registered(); }));
  ASSERT_TRUE(Eventually([&] { return engine_->GetState() == Storer::State::kReady; }));
  HandBack(second, {Message(1, NowMs(), "again")});
  EXPECT_TRUE(StoredAre({1}));
}

TEST_F(StorerTest, MemoryBufferWritesInBatchesAndIsSentAfterTheDatabase) {
  auto setting = internal::util::GetCloudSetting();
  setting.Store.BufferSizeBytes = 400;
  internal::util::SetCloudSettingForTesting(setting);
  auto& connection = Running(Enabled());
  const std::string data(60, 'x');
  HandBack(connection, {Message(1, NowMs(), data), Message(2, NowMs(), data)});
  EXPECT_TRUE(Eventually([&] { return engine_->BufferSize() > 0 && engine_->BufferSize() <= 400; }));
  EXPECT_TRUE(StoredIDs().empty()) << "held in memory";
  HandBack(connection, {Message(3, NowMs(), data)});
  ASSERT_TRUE(StoredAre({1, 2, 3})) << "written together once above the limit";
  EXPECT_TRUE(Eventually([&] { return engine_->BufferSize() == 0; }));
  HandBack(connection, {Message(4, NowMs(), data)});

  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.DeliveredCount() == 4; }));
  std::vector<std::int64_t> order;
  for (const auto& d : connection.Delivered()) order.push_back(d.message.messageid());
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(Logged("re-send msg data from buffer count:1"));
  EXPECT_TRUE(Eventually([&] { return engine_->BufferSize() == 0; }));
}

TEST_F(StorerTest, WritesThatFailAreKeptAndTriedAgain) {
  auto& connection = Running(Enabled());
  HandBack(connection, {Message(1, NowMs(), "first")});
  ASSERT_TRUE(StoredAre({1}));
  {
    // The table goes behind the engine's back: the next write fails.
    SQLite::Database other(DatabaseFile().string(), SQLite::OPEN_READWRITE, 5000);
    other.exec(R"(DROP TABLE "messages")");
  }
  HandBack(connection, {Message(2, NowMs() + 1, "second"), Message(3, NowMs() + 2, "third")});
  ASSERT_TRUE(Eventually([&] { return Logged("store err:"); }));
  // Reopened, the database has its table again; the next pass writes what the failure left.
  EXPECT_TRUE(StoredAre({2, 3}));
  EXPECT_TRUE(Eventually([&] { return engine_->BufferSize() == 0; }));
}

TEST_F(StorerTest, ADamagedFileIsKeptAsideAndStoringGoesOn) {
  auto& connection = Running(Enabled());
  HandBack(connection, {Message(1, NowMs(), "before")});
  ASSERT_TRUE(StoredAre({1}));
  DestroyHeader();
  HandBack(connection, {Message(2, NowMs() + 1, "after")});
  EXPECT_TRUE(StoredAre({1, 2})) << "what the damaged file still held is carried over";
  EXPECT_TRUE(std::filesystem::exists(DatabaseFile().string() + database::kDamagedSuffix));
  EXPECT_TRUE(Logged("store database is damaged, kept as "));
}

TEST_F(StorerTest, AHugeCacheSizeIsNoNegativeCap) {
  for (const auto& [megabytes, bytes] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {10, 10'000'000},
           {-1, -1'000'000},
           {0, 0},
           {9'300'000'000'000, std::numeric_limits<std::int64_t>::max()},
           {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
           {-9'300'000'000'000, std::numeric_limits<std::int64_t>::min()}}) {
    EXPECT_EQ(Storer::CapBytes(megabytes), bytes) << megabytes;
  }
  auto& connection = Running(Enabled(0, 9'300'000'000'000));
  HandBack(connection, {Message(1, NowMs(), "a"), Message(2, NowMs() + 1, "b"), Message(3, NowMs() + 2, "c")});
  EXPECT_TRUE(StoredAre({1, 2, 3}));
  EXPECT_EQ(engine_->SizeCap(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(StorerTest, AFullDiskDropsByTheDropBehaviourAndCountsWhatWent) {
  constexpr int kMessages = 240;
  const std::string data(3000, 'x');
  for (const std::string drop : {"oldest", "newest"}) {
    SCOPED_TRACE(drop);
    // Ids of their own in each round: the log lines that HandBack waits for are kept across rounds.
    const std::int64_t base = drop == "oldest" ? 0 : 1000;
    disk_ = SmallDisk(1024 * 1024);
    if (!disk_) return;
    auto& connection = Running(Enabled(0, 10, drop));
    for (int first = 1; first <= kMessages; first += 10) {
      std::vector<pkg::ipc::MessageData> chunk;
      for (int id = first; id < first + 10; ++id) chunk.push_back(Message(base + id, NowMs() + id, data));
      HandBack(connection, chunk);
    }
    ASSERT_TRUE(Eventually([&] {
      return engine_->BufferSize() == 0 &&
             static_cast<std::int64_t>(StoredIDs().size()) + engine_->Dropped() == kMessages;
    })) << StoredIDs().size()
        << " stored, " << engine_->Dropped() << " dropped";
    const auto stored = StoredIDs();
    ASSERT_FALSE(stored.empty());
    ASSERT_LT(stored.size(), static_cast<std::size_t>(kMessages)) << "the disk never filled";
    // "oldest" keeps the newest messages, any other rule the oldest; nothing is lost unseen.
    const auto kept = static_cast<std::int64_t>(stored.size());
    EXPECT_EQ(stored,
              drop == "oldest" ? Range(base + kMessages - kept + 1, base + kMessages) : Range(base + 1, base + kept))
        << [&] {
             std::string text;
             for (auto id : stored) text += std::to_string(id) + " ";
             return text;
           }();
    EXPECT_FALSE(Logged("store err:")) << "room was made before a write could fail";
    engine_.reset();
    connection_.reset();
    disk_.reset();
  }
}

TEST_F(StorerTest, WhatTheFullDiskCannotTakeWaitsInMemoryWithinItsBound) {
  disk_ = SmallDisk(512 * 1024);
  if (!disk_) return;
  auto options = FastOptions();
  options.keep_bound = 20'000;
  auto& connection = Running(Enabled(0, 10, "oldest"), options);
  HandBack(connection, {Message(1, NowMs(), "stored")});
  ASSERT_TRUE(StoredAre({1}));
  {
    // Someone else fills the disk.
    std::ofstream filler(folder() / "disk" / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  const std::string data(3000, 'x');
  std::vector<pkg::ipc::MessageData> messages;
  for (int id = 2; id <= 11; ++id) messages.push_back(Message(id, NowMs() + id, data));
  HandBack(connection, messages);
  // Kept in memory up to the bound (HandBack saw the last of them arrive); "oldest" drops the
  // oldest of them.
  ASSERT_TRUE(Eventually([&] {
    return Logged("store unavailable, drop msg, MID:") && engine_->BufferSize() <= 20'000 && engine_->BufferSize() > 0;
  })) << engine_->BufferSize();
  EXPECT_TRUE(Logged("store err:database or disk is full"));
  // Room was made by dropping the oldest row at most; none of the arrivals is written.
  EXPECT_LE(StoredIDs().size(), 1u);

  std::filesystem::remove(folder() / "disk" / "filler");
  ASSERT_TRUE(Eventually([&] { return engine_->BufferSize() == 0; }));
  // Every message is either in the table or counted as dropped.
  EXPECT_EQ(static_cast<std::int64_t>(StoredIDs().size()) + engine_->Dropped(), 11);
  // Of the arrivals the newest are kept (the old row stays when the full disk had no room even for
  // the journal of its delete).
  auto stored = StoredIDs();
  if (!stored.empty() && stored.front() == 1) stored.erase(stored.begin());
  EXPECT_EQ(stored, Range(12 - static_cast<std::int64_t>(stored.size()), 11));
}

TEST_F(StorerTest, WhatArrivesTogetherIsWrittenInOneTransaction) {
  auto& connection = Running(Enabled());
  std::int64_t before = ::voq::plugin::store::testing::SyncCalls();
  HandBack(connection, {Message(1, NowMs(), "alone")});
  ASSERT_TRUE(StoredAre({1}));
  const std::int64_t one = ::voq::plugin::store::testing::SyncCalls() - before;
  ASSERT_GT(one, 0);

  // Another writer holds the file: the engine waits with message 2 while 3 to 41 arrive.
  SQLite::Database other(DatabaseFile().string(), SQLite::OPEN_READWRITE, 5000);
  other.exec("BEGIN EXCLUSIVE");
  HandBack(connection, {Message(2, NowMs() + 2, "waits")});
  std::vector<pkg::ipc::MessageData> rest;
  for (int id = 3; id <= 41; ++id) rest.push_back(Message(id, NowMs() + id, "together"));
  for (const auto& message : rest) ASSERT_TRUE(connection.HandBack(message));
  const auto entry = worker_->GetClientPool().Get("voq-1");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(Eventually([&] { return entry->Reader()->Queued() == rest.size(); }));
  before = ::voq::plugin::store::testing::SyncCalls();
  other.exec("ROLLBACK");
  ASSERT_TRUE(StoredAre(Range(1, 41)));
  EXPECT_LE(::voq::plugin::store::testing::SyncCalls() - before, 2 * one)
      << "message 2 alone, then the 39 that waited, in one transaction";
}

TEST_F(StorerTest, ADiskFilledByAnotherProgramCostsOnlyWhatTheArrivalsNeed) {
  disk_ = SmallDisk(4 * 1024 * 1024);
  if (!disk_) return;
  auto& connection = Running(Enabled(0, 10, "oldest"));
  const std::string data(3000, 'x');
  for (int first = 1; first <= 30; first += 10) {
    std::vector<pkg::ipc::MessageData> chunk;
    for (int id = first; id < first + 10; ++id) chunk.push_back(Message(id, NowMs() + id, data));
    HandBack(connection, chunk);
  }
  ASSERT_TRUE(StoredAre(Range(1, 30)));
  // Another program takes the disk and leaves 128 KiB: under the store's reserve, and more than
  // the whole store's deletes would give back.
  FillDiskLeaving(128 * 1024);
  for (int id = 31; id <= 35; ++id) HandBack(connection, {Message(id, NowMs() + id, data)});
  ASSERT_TRUE(Eventually([&] {
    return engine_->BufferSize() == 0 && static_cast<std::int64_t>(StoredIDs().size()) + engine_->Dropped() == 35;
  })) << StoredIDs().size()
      << " stored, " << engine_->Dropped() << " dropped";
  const auto stored = StoredIDs();
  // The oldest went, as many as the arrivals needed; the backlog stays.
  ASSERT_GE(stored.size(), 25u) << ::testing::PrintToString(stored);
  EXPECT_EQ(stored, Range(36 - static_cast<std::int64_t>(stored.size()), 35));
  EXPECT_TRUE(Logged("disk almost full, drop oldest msg, MID:1, count:"));
}

TEST_F(StorerTest, ResentRowsThatCannotBeDeletedAreNotSentAgain) {
  auto& connection = Running(Enabled());
  std::vector<pkg::ipc::MessageData> messages;
  for (int id = 1; id <= 20; ++id) messages.push_back(Message(id, NowMs() + id, "m"));
  HandBack(connection, messages);
  ASSERT_TRUE(StoredAre(Range(1, 20)));
  auto read_only = ReadOnly();
  if (!read_only) return;

  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.DeliveredCount() >= 20; }));
  // Three passes that found the rows undeletable.
  ASSERT_TRUE(Eventually([&] { return LoggedTimes("delete store row failed, err:") >= 3; }));
  EXPECT_EQ(connection.DeliveredCount(), 20u) << "sent once, however many passes the delete fails";
  EXPECT_TRUE(Logged("re-sent msg cannot be deleted, err:"));

  read_only.reset();
  ASSERT_TRUE(StoredAre({}));
  // Logged once the delete is in the file: a moment after the rows are gone.
  EXPECT_TRUE(Eventually([&] { return Logged("re-sent msg deleted at last, count:20"); }));
  EXPECT_EQ(DeliveredIDs(connection), Range(1, 20));
}

// Writes that would make a file of this process larger than bytes fail (EFBIG) while it lives, as
// on a disk that fails writes: the file opens and reads, and no row can be added to it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  void (*previousSignal_)(int) = nullptr;
};

// Answered, but their delete failed: the rows are still in the file and go again after a crash or
// a stop, so the next start counts them with those that had no answer.
TEST_F(StorerTest, ResentRowsWhoseDeleteFailedAreCountedAtTheNextStart) {
  StoreBefore(1, 20, "m");
  auto& connection = Running(Enabled());
  connection.SetAnswerMarks(false);
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.Marks() == 1; }));
  {
    // The delete's journal cannot grow past its first page; the mark's few bytes fit.
    FileSizeLimit limit(4096);
    connection.SetAnswerMarks(true);
    ASSERT_TRUE(Eventually([&] { return Logged("re-sent msg cannot be deleted, err:"); }));
    engine_->stop();
  }
  ASSERT_EQ(StoredIDs(), Range(1, 20));

  engine_->start(*worker_);
  ASSERT_TRUE(Eventually([&] { return StoredIDs().empty(); }));
  EXPECT_TRUE(Logged("the cloud may receive them twice, count:20"));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(DatabaseFile().string() + ".sending"); }));
}

TEST_F(StorerTest, FailedWritesDoNotEachReadTheWholeFile) {
  StoreBefore(1, 600, std::string(3000, 'x'));
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(DatabaseFile()));
  auto& connection = Running(Enabled());
  ASSERT_TRUE(StoredAre(Range(1, 600)));

  std::optional<FileSizeLimit> limit(std::in_place, static_cast<rlim_t>(size));
  const std::int64_t before = ::voq::plugin::store::testing::ReadBytes();
  for (std::size_t failed = 1; failed <= 5; ++failed) {
    ASSERT_TRUE(
        connection.HandBack(Message(1000 + static_cast<std::int64_t>(failed), NowMs(), std::string(3000, 'n'))));
    ASSERT_TRUE(Eventually([&] { return LoggedTimes("store err:") >= failed; }));
  }
  // Each failure reopens the file; its pages are checked at most once a minute.
  EXPECT_LT(::voq::plugin::store::testing::ReadBytes() - before, size);

  limit.reset();
  ASSERT_TRUE(Eventually([&] { return StoredIDs().size() == 605; })) << "kept in memory meanwhile";
}

TEST_F(StorerTest, TheReadableRowsOfAFileWithADamagedHeaderAreCarriedOverAndSent) {
  StoreBefore(1, 20, "kept");
  DestroyHeader();
  auto& connection = Running(Enabled());
  ASSERT_TRUE(Eventually([&] { return Logged("msg carried into the new one:20, could not be read or kept:0"); }));
  EXPECT_TRUE(std::filesystem::exists(DatabaseFile().string() + database::kDamagedSuffix));
  ASSERT_TRUE(connection.SetUp(true));
  ASSERT_TRUE(Eventually([&] { return connection.DeliveredCount() == 20; }));
  EXPECT_EQ(DeliveredIDs(connection), Range(1, 20));
  EXPECT_EQ(connection.Delivered().front().message.data(), "kept");
  EXPECT_TRUE(StoredAre({}));
}

TEST_F(StorerTest, WhatMemoryHoldsAtTheStopGoesToTheFile) {
  auto setting = internal::util::GetCloudSetting();
  setting.Store.BufferSizeBytes = 100'000;
  internal::util::SetCloudSettingForTesting(setting);
  auto& connection = Running(Enabled());
  HandBack(connection, {Message(1, NowMs(), "a"), Message(2, NowMs() + 1, "b")});
  ASSERT_TRUE(Eventually([&] { return engine_->BufferSize() > 0; }));
  EXPECT_TRUE(StoredIDs().empty());
  engine_->stop();
  EXPECT_EQ(StoredIDs(), (std::vector<std::int64_t>{1, 2}));
}

// The entries of a re-send leave the buffer once answered, wherever they are by then: the rest stay
// in order.
TEST(MemoryBufferTest, RemoveSeqsTakesOutThoseEntriesAndKeepsTheRestInOrder) {
  MemoryBuffer buffer(1'000'000);
  for (int i = 0; i < 5; ++i) buffer.Append({i, i, std::string(10 + i, 'x')});
  std::vector<std::uint64_t> seqs;
  for (const auto& slot : buffer.Entries()) seqs.push_back(slot.seq);
  const std::vector<std::uint64_t> answered = {seqs[0], seqs[2], seqs[4], seqs[4] + 100};
  EXPECT_EQ(buffer.RemoveSeqs(answered), 3u);
  ASSERT_EQ(buffer.Count(), 2u);
  EXPECT_EQ(buffer.Entries().front().mid, 1);
  EXPECT_EQ(buffer.Entries().back().mid, 3);
  EXPECT_EQ(buffer.Size(), 11 + 13);
  buffer.Append({9, 9, "x"});
  EXPECT_GT(buffer.Entries().back().seq, seqs[4]) << "a sequence number is never given twice";
}

TEST(MemoryBufferTest, GrowsByFiftySlotsWhenFull) {
  MemoryBuffer buffer(1'000'000);
  for (int i = 0; i < 101; ++i) buffer.Append({i, i, "{}"});
  EXPECT_EQ(buffer.Slots(), 150u);
  EXPECT_EQ(buffer.Count(), 101u);
  EXPECT_EQ(buffer.Size(), 202);
  EXPECT_FALSE(buffer.Full());
  EXPECT_EQ(buffer.Entries().back().mid, 100);
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Slots(), 150u);
}

// Under "oldest", the flush of what memory holds at the stop makes room the way every flush does:
// the oldest rows go, never the newest messages.
TEST_F(StorerTest, TheStopsFlushOnAFullDiskDropsTheOldestRows) {
  disk_ = SmallDisk(4 * 1024 * 1024);
  if (!disk_) return;
  auto setting = internal::util::GetCloudSetting();
  setting.Store.BufferSizeBytes = 150'000;
  internal::util::SetCloudSettingForTesting(setting);
  auto& connection = Running(Enabled(0, 10, "oldest"));
  const std::string row(3000, 'x');
  for (int first = 1; first <= 60; first += 10) {
    std::vector<pkg::ipc::MessageData> chunk;
    for (int id = first; id < first + 10; ++id) chunk.push_back(Message(id, NowMs() + id, row));
    HandBack(connection, chunk);
  }
  // Over the buffer's limit with the last of them: written.
  HandBack(connection, {Message(61, NowMs() + 61, std::string(150'000, 'y'))});
  ASSERT_TRUE(StoredAre(Range(1, 61)));
  // Another program leaves 64 KiB of the disk.
  FillDiskLeaving(64 * 1024);
  // Held in memory, under the buffer's limit, until the stop.
  std::vector<pkg::ipc::MessageData> newest;
  for (int id = 62; id <= 66; ++id) newest.push_back(Message(id, NowMs() + id, std::string(20'000, 'z')));
  HandBack(connection, newest);
  ASSERT_TRUE(Eventually([&] { return engine_->BufferSize() > 0; }));
  engine_->stop();
  const auto stored = StoredIDs();
  ASSERT_GE(stored.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(stored.end() - 5, stored.end()), Range(62, 66))
      << "the newest are kept: " << ::testing::PrintToString(stored);
  EXPECT_LT(stored.size(), 66u) << "room was made by the oldest";
  EXPECT_FALSE(Logged("stopped with msg the database could not take"));
}

TEST_F(StorerTest, DisabledOrDisklessEnginesRunNothing) {
  // Disabled with a disk: its database file goes.
  std::filesystem::create_directories(DatabaseFile().parent_path());
  { std::ofstream(DatabaseFile()) << "x"; }
  auto conf = Enabled();
  conf.Enable = false;
  Engine(conf).start(*worker_);
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
  EXPECT_TRUE(Logged("delete latest db, path:"));
  engine_->stop();

  // Enabled without a disk: the main task ends at once and nothing registers.
  conf = Enabled();
  conf.TargetDiskName = "";
  Engine(conf).start(*worker_);
  ASSERT_TRUE(Eventually([&] { return Logged("init failed, err:target disk name is empty"); }));
  EXPECT_EQ(engine_->DB(), nullptr);
  EXPECT_EQ(engine_->GetState(), Storer::State::kNone);
}

}  // namespace
}  // namespace voq::plugin::store
