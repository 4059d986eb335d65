#pragma once
// The console monitor: reads the worker's info stream and redraws two coloured tables, the cloud
// connections and the message groups, on every event. Building and drawing the tables are pure
// functions of the event and the remembered connections, so they are tested without a terminal.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/log.h"
#include "pkg/ipc/msg.pb.h"

namespace voq::pkg::remote {

using MonitorItem = ::ipc::MonitorItem;
using MonitorResponse = ::ipc::MonitorResponse;

// ANSI foreground colours of the cells; every cell is printed bold.
enum class CellColor { Red = 31, Green = 32, Yellow = 33, White = 37, BrightBlue = 94 };

struct Cell {
  std::string text;
  CellColor color = CellColor::White;
};

struct ConsoleTable {
  std::vector<std::string> header;
  std::vector<std::vector<Cell>> rows;
};

// What a connection reports for an event that never happened.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Yellow above half full and below nine tenths (integer division), red at or past the capacity,
// green otherwise: a queue between nine tenths full and full shows green again.
CellColor FillColor(std::int64_t count, std::int64_t capacity);

// The state of the tool between events: the connections seen so far by name.
class MonitorTables {
 public:
  struct Tables {
    ConsoleTable connections;
    ConsoleTable groups;
  };

  // Builds both tables from one event. Nothing when the connection table cannot be built (a
  // connection gone, or one name twice): the remembered connections then start afresh.
  std::optional<Tables> Build(const std::vector<MonitorResponse>& payload);

  [[nodiscard]] const std::map<std::string, MonitorResponse>& Remembered() const { return connections_; }

 private:
  std::map<std::string, MonitorResponse> connections_;
};

// The table as text: a ruled box, left-aligned cells, a cell equal to the one above it in the same
// column left blank, every body cell bold in its colour.
std::string RenderTable(const ConsoleTable& table);

// The body of `remoted monitor`: runs until the stream ends or fails and returns the exit status
// (never 0: the tool has no other way to end).
int TableMonitor();

struct MonitorOptions {
  std::string unix_socket;
  std::string remote_api_prefix;
  std::function<void()> clear_screen;  // runs before each drawing; none in tests
};
// TableMonitor with its places, logger and output given.
int RunTableMonitor(const MonitorOptions& options, const internal::util::Entry& log, std::ostream& out);

}  // namespace voq::pkg::remote
