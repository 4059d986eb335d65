/*
 * Exercises the monitor at two levels. The first tests feed hand-built events to the table builder
 * and check rows, texts and colours, or compare rendered text, so they need no terminal or socket.
 * The later ones run the whole tool against a Unix socket: a small in-process server plays the
 * worker's stream and is torn down with its object, while the last test uses paths where nobody
 * answers. The events come from shared builder functions whose fixed values reappear in the
 * expectations, so changing one of them means changing the checks too.
 */
#include "pkg/remote/table_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "internal/base/file_descriptor.h"
#include "internal/web/web.h"
#include "testing/support/support.h"

namespace voq::pkg::remote {
namespace {

MonitorItem Item(const std::string& name, const std::string& description, std::int64_t int_data,
                 const std::string& string_data) {
  MonitorItem item;
  item.set_name(name);
  item.set_description(description);
  item.set_intdata(int_data);
  item.set_stringdata(string_data);
  return item;
}

// Where an item has a time, it travels in the description, while the queue item uses that field
// for its capacity: "500" with the default count of 3 stands for 3 of 500. The last desired time
// is fixed at the zero time so that a blank column can be checked. The command item carries 200
// whatever command_time is, which lets a test show that the time alone decides whether the 200
// appears.
MonitorResponse Connection(const std::string& name, const std::string& state, const std::string& command_time,
                           std::int64_t queued = 3) {
  MonitorResponse record;
  record.set_name(name);
  record.set_type("connection");
  *record.add_items() = Item("connection state", "Jan  2 15:04:05", 0, state);
  *record.add_items() = Item("last desired time", std::string(kZeroTime), 0, "never");
  *record.add_items() = Item("last reported state", "Jan  2 15:04:06", 0, "ok");
  *record.add_items() = Item("last command state", command_time, 200, "");
  *record.add_items() = Item("D2C message queue", "500", queued, "");
  *record.add_items() = Item("last D2C message state", "Jan  2 15:04:07", 0, "send success");
  return record;
}

// Only the id varies between groups; the target is fixed at voq-1. The input queue holds 600 of
// 1000, chosen to land between half and nine tenths.
MonitorResponse Group(std::int64_t id) {
  MonitorResponse record;
  record.set_name("message uploader");
  record.set_type("plugin");
  *record.add_items() = Item("group id", "", id, "");
  *record.add_items() = Item("connection id", "", 0, "voq-1");
  *record.add_items() = Item("connection state", "", 0, "ready");
  *record.add_items() = Item("tags input queue", "1000", 600, "");
  *record.add_items() = Item("buffer message size", "262144", 12, "");
  *record.add_items() = Item("last upload size", "Jan  2 15:04:08", 77, "");
  return record;
}

// The cases sit on both sides of each threshold. For a capacity of 500, half is 250 and nine
// tenths is 450: 250 is still green, 251 and 449 are yellow, 450 turns green again and 500 is red.
// With a capacity of 0, a count of 0 already reaches the capacity, so it is red.
TEST(TableMonitorTest, FillColourFollowsTheQueueThresholds) {
  struct Case {
    std::int64_t count, capacity;
    CellColor want;
  } cases[] = {
      {0, 500, CellColor::Green},    {250, 500, CellColor::Green},  {251, 500, CellColor::Yellow},
      {449, 500, CellColor::Yellow}, {450, 500, CellColor::Green},  {499, 500, CellColor::Green},
      {500, 500, CellColor::Red},    {900, 500, CellColor::Red},    {0, 0, CellColor::Red},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FillColor(c.count, c.capacity), c.want) << c.count << " of " << c.capacity;
  }
}

TEST(TableMonitorTest, AnEmptyEventGivesBothHeadersOnly) {
  MonitorTables tables;
  auto built = tables.Build({});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->connections.rows.empty());
  EXPECT_TRUE(built->groups.rows.empty());
  // With no rows, nothing widens a column beyond its title, so the header lines can be matched
  // with exactly one space on each side.
  std::string text = RenderTable(built->connections) + RenderTable(built->groups);
  EXPECT_NE(text.find("| Type | Name | State | Desired | Reported | Command | Output Queue | D2C Msg |"),
            std::string::npos);
  EXPECT_NE(text.find("| Type | ID | Target | State | Input Queue | Buf Size | Latest Upload |"), std::string::npos);
}

TEST(TableMonitorTest, ConnectionRowsCarryTheirTextsColoursAndTimes) {
  MonitorTables tables;
  // The names go in reversed, so the order of the rows shows sorting rather than arrival. Each
  // connection takes two rows, values first and times below: voq-1 fills rows 0 and 1, voq-2 rows
  // 2 and 3.
  auto built = tables.Build({Connection("voq-2", "disconnect", "Jan  2 15:04:09"),
                             Connection("voq-1", "connected", std::string(kZeroTime), 480)});
  ASSERT_TRUE(built);
  const auto& rows = built->connections.rows;
  ASSERT_EQ(rows.size(), 4u);
  // Names in byte order: voq-1 first.
  EXPECT_EQ(rows[0][1].text, "voq-1");
  EXPECT_EQ(rows[0][0].color, CellColor::BrightBlue);
  EXPECT_EQ(rows[0][2].color, CellColor::Green);
  // A zero time leaves the column empty; an empty command cell is red.
  EXPECT_EQ(rows[0][3].text, "");
  EXPECT_EQ(rows[1][3].text, "");
  EXPECT_EQ(rows[0][5].text, "");
  EXPECT_EQ(rows[0][5].color, CellColor::Red);
  // 480 of 500 is past nine tenths (450) but below full, so the cell is green, not yellow.
  EXPECT_EQ(rows[0][6].text, "480 / 500");
  EXPECT_EQ(rows[0][6].color, CellColor::Green);
  EXPECT_EQ(rows[0][7].color, CellColor::Green);
  EXPECT_EQ(rows[1][2].text, "Jan  2 15:04:05");
  EXPECT_EQ(rows[1][7].text, "Jan  2 15:04:07");

  EXPECT_EQ(rows[2][2].text, "disconnect");
  EXPECT_EQ(rows[2][2].color, CellColor::Red);
  // Both connections carry the command value 200; it shows here because this one has a real
  // command time, while the zero time of voq-1 blanks its cell.
  EXPECT_EQ(rows[2][5].text, "200");
  EXPECT_EQ(rows[2][5].color, CellColor::Green);
  EXPECT_EQ(rows[3][5].text, "Jan  2 15:04:09");
}

TEST(TableMonitorTest, GroupRowsFollowThePayloadOrder) {
  MonitorTables tables;
  // The higher id comes first and a connection stands between the groups, so the test would notice
  // sorting by id or a connection leaking into the group table.
  auto built = tables.Build({Group(1002), Connection("voq-1", "connected", "x"), Group(1001)});
  ASSERT_TRUE(built);
  const auto& rows = built->groups.rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0].text, "MESSAGE GROUP");
  EXPECT_EQ(rows[0][1].text, "1002");
  EXPECT_EQ(rows[0][2].text, "voq-1");
  EXPECT_EQ(rows[0][3].text, "ready");
  EXPECT_EQ(rows[0][4].text, "600 / 1000");
  // 600 lies above half of 1000 and below 900, hence yellow.
  EXPECT_EQ(rows[0][4].color, CellColor::Yellow);
  EXPECT_EQ(rows[0][5].text, "12 / 262144");
  EXPECT_EQ(rows[0][6].text, "size: 77");
  EXPECT_EQ(rows[1][6].text, "time: Jan  2 15:04:08");
  EXPECT_EQ(rows[2][1].text, "1001");
}

TEST(TableMonitorTest, ChangedConnectionSetsPrintNothingOnceAndStartAfresh) {
  MonitorTables tables;
  // This first event makes both names remembered; without it the next event would have nothing to
  // miss.
  ASSERT_TRUE(tables.Build({Connection("voq-1", "connected", "x"), Connection("voq-2", "connected", "x")}));
  // voq-2 is gone: nothing is drawn and the remembered connections start afresh.
  EXPECT_FALSE(tables.Build({Connection("voq-1", "connected", "x")}));
  EXPECT_TRUE(tables.Remembered().empty());
  // The same single connection that was just refused is accepted now, because the comparison
  // starts from an empty memory.
  auto next = tables.Build({Connection("voq-1", "connected", "x")});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->connections.rows.size(), 2u);

  // One name twice in one event cannot be built either.
  EXPECT_FALSE(tables.Build({Connection("voq-1", "connected", "x"), Connection("voq-1", "connected", "x")}));
  EXPECT_TRUE(tables.Remembered().empty());
}

TEST(TableMonitorTest, RenderingMergesEqualCellsAndColoursEveryCell) {
  ConsoleTable table;
  table.header = {"A", "B"};
  table.rows = {{{"x", CellColor::Red}, {"same", CellColor::White}},
                {{"yy", CellColor::Green}, {"same", CellColor::White}}};
  // Widths count visible characters only, not the escape codes: "x" is padded to the two
  // characters of "yy" inside its colour codes. A merged cell keeps its colour codes around four
  // spaces, so the borders stay aligned.
  std::string text = RenderTable(table);
  EXPECT_EQ(text,
            "+----+------+\n"
            "| A  | B    |\n"
            "+----+------+\n"
            "| \x1b[1;31mx \x1b[0m | \x1b[1;37msame\x1b[0m |\n"
            "| \x1b[1;32myy\x1b[0m | \x1b[1;37m    \x1b[0m |\n"
            "+----+------+\n");
}

// A stand-in for the worker's info stream on a Unix socket: serves the given lines, then ends the body.
class FakeInfoStream {
 public:
  explicit FakeInfoStream(std::vector<std::string> lines, int status = 200) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("voq-monitor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "connMgmt.sock").string();
    // Binding a Unix socket fails when its path already exists, so a leftover from an earlier run
    // with the same process id goes first.
    std::filesystem::remove(socket_);
    auto router = std::make_shared<internal::web::Router>();
    // The lines and the status are captured by value, since requests arrive after the constructor
    // and its parameters are gone.
    router->GET("/api/v1/remotectl/info", [lines, status](internal::web::Call& call) {
      if (status != 200) return call.text(status, "no");
      call.begin_stream(200, "text/event-stream");
      for (const auto& line : lines) call.write_chunk(line + "\n");
    });
    server_ = std::make_unique<internal::web::Server>(router);
    // A constructor cannot use the ASSERT macros, which return a value-less result from the
    // enclosing function, so a failed listen is recorded with EXPECT.
    EXPECT_TRUE(server_->listen_unix(socket_, 0600));
    server_->start();
  }
  // The server shuts down before its directory is deleted, and the five second limit on the
  // context bounds the wait for a handler still running.
  ~FakeInfoStream() {
    (void)server_->shutdown(internal::task::Context::WithTimeout(internal::task::Context::Background(), std::chrono::seconds(5)));
    std::filesystem::remove_all(dir_);
  }
  // The options keep the raw pointer to the counter, so the counter must outlive every run that
  // uses them.
  [[nodiscard]] MonitorOptions Options(std::atomic<int>* clears) const {
    MonitorOptions options;
    options.unix_socket = socket_;
    options.remote_api_prefix = "/api/v1/remotectl";
    options.clear_screen = [clears] { ++*clears; };
    return options;
  }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<internal::web::Server> server_;
};

TEST(TableMonitorTest, TheToolDrawsPastABadEventAndEndsWithTheStream) {
  // A blank line closes each event. The first carries text that is not JSON, the second an empty
  // list, which is valid and draws both tables without rows.
  FakeInfoStream stream({"id:1", "event:message", "data:not json", "", "id:2", "event:message", "data:[]", ""});
  auto sink = std::make_shared<testing::support::LogLines>();
  std::ostringstream out;
  std::atomic<int> clears{0};
  int status = RunTableMonitor(stream.Options(&clears), internal::util::LogNewWithSink(sink, false), out);
  EXPECT_NE(status, 0);
  // The second "data:" belongs to the served line, which the log message quotes with its prefix.
  EXPECT_TRUE(sink->Contains("[ERRO]get incorrect data:data:not json, json ummarshal failed"));
  // One clear for two events: the bad one was skipped before anything was drawn.
  EXPECT_EQ(clears.load(), 1);
  EXPECT_NE(out.str().find("| Type | ID | Target |"), std::string::npos);
  EXPECT_NE(out.str().find("[PANIC]reader read bytes failed, error:EOF"), std::string::npos) << out.str();
}

TEST(TableMonitorTest, ARefusedOrMissingStreamEndsTheToolAtOnce) {
  std::atomic<int> clears{0};
  {
    // The list of lines can be empty because any status other than 200 is answered before the
    // stream begins.
    FakeInfoStream stream({}, 503);
    std::ostringstream out;
    auto sink = std::make_shared<testing::support::LogLines>();
    EXPECT_NE(RunTableMonitor(stream.Options(&clears), internal::util::LogNewWithSink(sink, false), out), 0);
    EXPECT_NE(out.str().find("[PANIC]monitor service got response status code 503"), std::string::npos);
  }
  // The screen is left alone when no event was ever received.
  EXPECT_EQ(clears.load(), 0);
}

// Without a daemon the tool names the socket it tried and the system's reason, once, and no panic.
TEST(TableMonitorTest, NoDaemonNamesTheSocketThatDoesNotAnswer) {
  const auto dir = std::filesystem::temp_directory_path() / ("voq-monitor-none-" + std::to_string(::getpid()));
  // A leftover connMgmt.sock here would change the first case from a missing file to a refused
  // connection.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A socket file that nobody listens on any more: what a daemon that was killed leaves behind.
  const std::string stale = (dir / "stale.sock").string();
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, so the zero from the initialisation above remains as
    // the terminator.
    stale.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const internal::base::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Binding creates the socket file, and closing the descriptor does not remove it. As listen is
    // never called, a later connect finds the file but is refused.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  const struct {
    std::string socket;
    std::string reason;
  } cases[] = {
      {(dir / "connMgmt.sock").string(), "connect: no such file or directory"},
      {stale, "connect: connection refused"},
  };
  for (const auto& c : cases) {
    MonitorOptions options;
    options.unix_socket = c.socket;
    options.remote_api_prefix = "/api/v1/remotectl";
    std::ostringstream out;
    auto sink = std::make_shared<testing::support::LogLines>();
    // The status must be exactly 1 and the output is compared whole, so an additional panic line
    // or a repeated message would fail the test.
    EXPECT_EQ(RunTableMonitor(options, internal::util::LogNewWithSink(sink, false), out), 1);
    EXPECT_EQ(out.str(),
              "the daemon's socket " + c.socket + " does not answer (" + c.reason + "): is the daemon running?\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voq::pkg::remote
