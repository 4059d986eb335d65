/*
 * Follows the daemon's monitor stream over a Unix socket and redraws a console view for each
 * report it can use. A "data:" line is parsed into records, MonitorTables::Build turns them into a
 * table of connections and a table of message groups, and RenderTable makes coloured text of both.
 * Build keeps connection records from one report to the next, so a single MonitorTables object has
 * to see the whole stream in order. The run has no successful end: a refused, closed or
 * unreachable stream prints one last line and gives a non-zero exit status.
 */
#include "pkg/remote/table_monitor.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>

#include "internal/base/file_descriptor.h"
#include "internal/base/spawn_attributes.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "pkg/ipc/json.h"

// Handed to the spawned clear, which finds the terminal type (TERM) in its environment.
extern char** environ;

namespace voq::pkg::remote {
namespace {

// A decimal integer as Go's strconv.Atoi reads it (optional sign, digits only); 0 otherwise.
std::int64_t DecimalOrZero(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be one number in range: "100" gives 100, while "100 msgs", an empty text
  // or a value beyond 64 bits gives 0.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One connection's items as cell texts, each beside the time shown beneath it. The queue's two
// numbers are kept next to their text because FillColor needs them. A field whose item is absent
// stays empty or zero.
struct ConnectionColumns {
  std::string state, state_time;
  std::string desired, desired_time;
  std::string reported, reported_time;
  std::string command, command_time;
  std::string queue;
  std::int64_t queue_count = 0, queue_capacity = 0;
  std::string message, message_time;
};

// Items are picked by name, so their order in the record does not matter and unknown names are
// ignored. What the description holds depends on the item: a time for the states, the capacity for
// the queue.
ConnectionColumns ReadConnection(const MonitorResponse& record) {
  ConnectionColumns columns;
  for (const auto& item : record.items()) {
    const std::string& name = item.name();
    // The "last ..." items carry the zero time until their event first happens: the column stays empty.
    if (name.starts_with("last") && item.description() == kZeroTime) continue;
    if (name == "connection state") {
      columns.state = item.stringdata();
      columns.state_time = item.description();
    } else if (name == "last desired time") {
      columns.desired = item.stringdata();
      columns.desired_time = item.description();
    } else if (name == "last reported state") {
      columns.reported = item.stringdata();
      columns.reported_time = item.description();
    } else if (name == "last command state") {
      columns.command = std::to_string(item.intdata());
      columns.command_time = item.description();
    } else if (name == "D2C message queue") {
      // The capacity comes as text: a count of 3 and "100" give the cell "3 / 100". A capacity
      // that is not a number is still shown as it came, but counts as 0 for the colour.
      columns.queue_count = item.intdata();
      columns.queue_capacity = DecimalOrZero(item.description());
      columns.queue = std::to_string(item.intdata()) + " / " + item.description();
    } else if (name == "last D2C message state") {
      columns.message = item.stringdata();
      columns.message_time = item.description();
    }
  }
  return columns;
}

// Adds two rows of eight cells, values first and their times beneath. RenderTable matches cells to
// the header by position, so a new column must go into both rows and into the header that Build
// sets.
void AddConnectionRows(const std::string& name, const ConnectionColumns& c, ConsoleTable& table) {
  auto ok_if = [](bool good) { return good ? CellColor::Green : CellColor::Red; };
  table.rows.push_back({
      {"CONNECTION", CellColor::BrightBlue},
      {name, CellColor::White},
      {c.state, ok_if(Contains(c.state, "connected"))},
      {c.desired, CellColor::White},
      {c.reported, CellColor::White},
      {c.command, ok_if(Contains(c.command, "200"))},
      {c.queue, FillColor(c.queue_count, c.queue_capacity)},
      {c.message, ok_if(Contains(c.message, "success"))},
  });
  // The name is repeated on purpose: RenderTable finds it equal to the cell above and blanks it.
  table.rows.push_back({{"", CellColor::White},
                        {name, CellColor::White},
                        {c.state_time, CellColor::White},
                        {c.desired_time, CellColor::White},
                        {c.reported_time, CellColor::White},
                        {c.command_time, CellColor::White},
                        {"", CellColor::White},
                        {c.message_time, CellColor::White}});
}

void AddGroupRows(const MonitorResponse& record, ConsoleTable& table) {
  std::string id, target, state, input_queue, buffer, size, upload_time;
  std::int64_t input_count = 0, input_capacity = 0;
  for (const auto& item : record.items()) {
    const std::string& name = item.name();
    if (name == "group id") {
      id = std::to_string(item.intdata());
    } else if (name == "connection id") {
      target = item.stringdata();
    } else if (name == "connection state") {
      state = item.stringdata();
    } else if (name == "tags input queue") {
      input_count = item.intdata();
      input_capacity = DecimalOrZero(item.description());
      input_queue = std::to_string(item.intdata()) + " / " + item.description();
    } else if (name == "buffer message size") {
      buffer = std::to_string(item.intdata()) + " / " + item.description();
    } else if (name == "last upload size") {
      size = std::to_string(item.intdata());
      upload_time = item.description();
    }
  }
  table.rows.push_back({{"MESSAGE GROUP", CellColor::BrightBlue},
                        {id, CellColor::White},
                        {target, CellColor::White},
                        {state, CellColor::White},
                        {input_queue, FillColor(input_count, input_capacity)},
                        {buffer, CellColor::White},
                        {"size: " + size, CellColor::White}});
  // Six blank cells put the time in the seventh column, right under the size.
  std::vector<Cell> second(6, Cell{"", CellColor::White});
  second.push_back({"time: " + upload_time, CellColor::White});
  table.rows.push_back(std::move(second));
}

// Runs `clear` with its output on the terminal; a missing program only leaves the old screen.
void ClearScreen() {
  pid_t pid = 0;
  // posix_spawnp takes pointers to non-const char, so the name needs an array of its own instead
  // of a string literal.
  char name[] = "clear";
  char* argv[] = {name, nullptr};
  internal::base::SpawnAttributes attributes;
  if (posix_spawnp(&pid, "clear", nullptr, attributes.get(), argv, environ) != 0) return;
  int status = 0;
  // Waiting keeps the order: the screen is cleared before the caller writes the tables. It also
  // reaps the child, which would otherwise stay a zombie after each redraw. A wait broken by a
  // signal starts again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A panic-level line in the agent's line form: the tool ends right after it.
std::string PanicLine(const internal::util::Entry& log, const std::string& message) {
  internal::util::LogFormat format(log.enabled(spdlog::level::debug));
  spdlog::details::log_msg msg("monitor", spdlog::level::critical, message);
  spdlog::memory_buf_t line;
  format.format(msg, line);
  std::string text(line.data(), line.size());
  const auto tag = internal::util::LevelTag(spdlog::level::critical);
  // spdlog has no panic level, so the line is formatted as critical and retagged. This relies on
  // the formatter putting the level tag at the very start of the line.
  text.replace(0, tag.size(), "[PANIC]");
  return text;
}

// The exit status after a panic line, as a panicking Go program ends.
constexpr int kPanicStatus = 2;
// The exit status when no daemon answers, as the other tools end when they fail.
constexpr int kNoDaemonStatus = 1;

// Why nothing answers on the socket, in the system's own words ("connect: no such file or
// directory"); empty when a connection can be made after all.
std::string ConnectFailure(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Room must remain for the closing zero byte, which the zero-initialised address supplies
  // because copy writes none. With Linux's 108-byte sun_path, a path of 107 bytes fits and one of
  // 108 is refused here.
  if (path.size() >= sizeof(address.sun_path)) return "connect: " + internal::base::ErrnoText(ENAMETOOLONG);
  path.copy(address.sun_path, path.size());
  const internal::base::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return "socket: " + internal::base::ErrnoText(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return "connect: " + internal::base::ErrnoText(errno);
  }
  return "";
}

// A user who starts the tool without a daemon (or outside the daemon's sandbox) learns which socket
// it tried and why it failed, rather than the HTTP client's view of it.
std::string NoDaemonText(const std::string& path, const Error& error) {
  // A second connection attempt, made only to learn the reason. When it succeeds there is no
  // reason to report, and the client's own error is used.
  std::string reason = ConnectFailure(path);
  if (reason.empty()) reason = error.message();
  return internal::gofmt::Sprintf("the daemon's socket %s does not answer (%s): is the daemon running?", path, reason);
}

}  // namespace

// The limits come from integer division: with a capacity of 100, counts from 51 to 89 are yellow
// and counts from 100 up are red. With a capacity of 0, a count of 0 is already red.
CellColor FillColor(std::int64_t count, std::int64_t capacity) {
  if (count > capacity / 2 && count < (capacity / 10) * 9) return CellColor::Yellow;
  if (count >= capacity) return CellColor::Red;
  return CellColor::Green;
}

// Merges the report's connections into the stored ones and builds both tables, or returns nothing
// when the two sets do not match. Groups are not stored: their rows come from this report alone.
std::optional<MonitorTables::Tables> MonitorTables::Build(const std::vector<MonitorResponse>& payload) {
  std::size_t count = 0;
  for (const auto& record : payload) {
    if (record.type() != "connection") continue;
    connections_[record.name()] = record;
    ++count;
  }
  // A stored name missing from the report, or a name that comes twice in it, makes the numbers
  // differ. With A and B stored, a report of A alone counts 1 against 2, so the store is emptied
  // and nothing is drawn; the next report of A counts 1 against 1 and is drawn.
  if (count != connections_.size()) {
    connections_.clear();
    return std::nullopt;
  }

  Tables tables;
  tables.connections.header = {"Type",    "Name",    "State",        "Desired",
                               "Reported", "Command", "Output Queue", "D2C Msg"};
  for (const auto& [name, record] : connections_) AddConnectionRows(name, ReadConnection(record), tables.connections);

  tables.groups.header = {"Type", "ID", "Target", "State", "Input Queue", "Buf Size", "Latest Upload"};
  for (const auto& record : payload) {
    if (record.type() == "plugin" && record.name() == "message uploader") AddGroupRows(record, tables.groups);
  }
  return tables;
}

// The header decides the number of columns: extra cells of a row are ignored and missing ones are
// filled in blank. Widths are counted in bytes.
std::string RenderTable(const ConsoleTable& table) {
  std::vector<std::size_t> widths(table.header.size(), 0);
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = table.header[c].size();
  for (const auto& row : table.rows) {
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].text.size());
  }

  std::string rule = "+";
  // Two more dashes per column cover the spaces around the text: widths 4 and 2 give
  // "+------+----+".
  for (auto width : widths) rule += std::string(width + 2, '-') + "+";
  rule += "\n";

  // The width must not be below the text's size, or the unsigned subtraction wraps round. The
  // width pass above ensures this, having measured the header and each cell that is drawn.
  auto pad = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
  std::string out = rule + "|";
  for (std::size_t c = 0; c < widths.size(); ++c) out += " " + pad(table.header[c], widths[c]) + " |";
  out += "\n" + rule;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    out += "|";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      Cell cell = c < row.size() ? row[c] : Cell{};
      // Equal cells of consecutive rows merge: the later one is left blank.
      if (r > 0 && c < table.rows[r - 1].size() && table.rows[r - 1][c].text == cell.text) cell.text.clear();
      // Padding comes before colouring, because the escape codes take bytes but no room on the
      // screen. The enum's value is used directly as the terminal's colour code.
      out += internal::gofmt::Sprintf(" \x1b[1;%dm%s\x1b[0m |", static_cast<int>(cell.color), pad(cell.text, widths[c]));
    }
    out += "\n";
  }
  out += rule;
  return out;
}

int TableMonitor() {
  const auto& setting = internal::util::GetCloudSetting();
  MonitorOptions options;
  options.clear_screen = ClearScreen;
  options.unix_socket = setting.UnixSock;
  options.remote_api_prefix = setting.RemoteAPIPrefix;
  return RunTableMonitor(options, internal::util::LogNew(), std::cout);
}

// Blocks for as long as the stream lasts, drawing from within the line handler, and then returns
// kNoDaemonStatus or kPanicStatus.
int RunTableMonitor(const MonitorOptions& options, const internal::util::Entry& log, std::ostream& out) {
  internal::httpclient::Request request;
  // The host "unix" only completes the URL; the request goes to the socket set below.
  request.url = "http://unix" + options.remote_api_prefix + "/info";
  request.unix_socket = options.unix_socket;
  request.keep_alive = false;

  MonitorTables tables;
  // Set by the head handler on a status other than 200, and otherwise after the stream has ended,
  // so the first cause is the one printed.
  std::optional<std::string> panic;
  internal::httpclient::StreamHandlers handlers;
  handlers.on_head = [&](const internal::httpclient::Response& head) {
    if (head.status == 200) return true;
    panic = internal::gofmt::Sprintf("monitor service got response status code %d", head.status);
    return false;
  };
  handlers.on_line = [&](std::string_view line) {
    // Lines without the prefix carry no report and are skipped; returning true keeps the stream
    // going.
    if (!line.starts_with("data:")) return true;
    auto payload = ipc::ParseMonitorResponses(line.substr(5));
    if (!payload) {
      log.Errorf("get incorrect data:%s, json ummarshal failed", std::string(line));
      return true;
    }
    auto built = tables.Build(*payload);
    // The reports do not match yet: the old screen stays until a later one does.
    if (!built) return true;
    // clear writes to the terminal by itself, so text still buffered here would otherwise appear
    // after the clearing.
    out.flush();
    if (options.clear_screen) options.clear_screen();
    out << RenderTable(built->connections) << RenderTable(built->groups);
    out.flush();
    return true;
  };

  auto response = internal::httpclient::Stream(request, handlers);
  if (!response) {
    out << NoDaemonText(options.unix_socket, response.error()) << "\n";
    out.flush();
    return kNoDaemonStatus;
  }
  if (!panic) {
    // The stream has no end of its own: a close by the daemon reads as the end of the body.
    std::string reason = response->body_error ? response->body_error->message() : "EOF";
    panic = internal::gofmt::Sprintf("reader read bytes failed, error:%s", reason);
  }
  out << PanicLine(log, *panic);
  out.flush();
  return kPanicStatus;
}

}  // namespace voq::pkg::remote
