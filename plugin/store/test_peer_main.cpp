// store_test_peer: the store's end-to-end helper.
//
//   store_test_peer connection EVENTS   a cloud connection "voq-1" on the worker's IPC socket (the
//                                       settings' places): answers the store's control words, hands
//                                       messages back while down, takes them while up. Commands on
//                                       standard input, one a line: "up", "down", "quit". Each event
//                                       is appended to EVENTS as a line ("control <word>",
//                                       "handed-back <id>", "delivered <id>", "state <up|down> ok").
//   store_test_peer count DATABASE      prints the number of stored messages.
//   store_test_peer ids DATABASE        prints the stored message ids in creation order, one a line.
//   store_test_peer texts DATABASE      prints the stored messages' JSON texts in creation order, one a
//                                       line.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "internal/util/settings.h"
#include "plugin/store/test_connection.h"

namespace {

int Connection(const std::string& events_path) {
  std::ofstream events(events_path, std::ios::app);
  std::mutex events_mutex;
  auto write = [&](const std::string& line) {
    std::lock_guard lock(events_mutex);
    events << line << "\n" << std::flush;
  };
  voq::plugin::store::testing::TestConnection connection(voq::internal::util::GetCloudSetting().RemoteCtrlUnixSock,
                                                         "voq-1");
  connection.SetOnEvent(write);
  if (auto started = connection.Start(); !started) {
    std::cerr << "connect: " << started.error().message() << "\n";
    return 1;
  }
  write("started");
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "quit") break;
    if (command == "up" || command == "down") {
      auto set = connection.SetUp(command == "up");
      write("state " + command + (set ? " ok" : " failed: " + set.error().message()));
    }
  }
  connection.Stop();
  return 0;
}

int Query(const std::string& what, const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
    if (what == "count") {
      std::cout << db.execAndGet(R"(SELECT count(*) FROM "messages")").getInt64() << "\n";
      return 0;
    }
    if (what == "texts") {
      SQLite::Statement rows(db, R"(SELECT "msgData" FROM "messages" ORDER BY "created", "id")");
      while (rows.executeStep()) std::cout << rows.getColumn(0).getString() << "\n";
      return 0;
    }
    SQLite::Statement rows(db, R"(SELECT "mid" FROM "messages" ORDER BY "created", "id")");
    while (rows.executeStep()) std::cout << rows.getColumn(0).getInt64() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << path << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "connection") return Connection(argv[2]);
  if (argc == 3 &&
      (std::string(argv[1]) == "count" || std::string(argv[1]) == "ids" || std::string(argv[1]) == "texts")) {
    return Query(argv[1], argv[2]);
  }
  std::cerr << "usage: store_test_peer connection EVENTS | count DATABASE | ids DATABASE | texts DATABASE\n";
  return 2;
}
