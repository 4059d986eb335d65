// ipcpeer: a cloud connection's side of the worker's IPC service, for end-to-end runs. It opens the
// streams as a connection of type "connection", marks the connection connected through the
// worker's HTTP API, sends the desired documents that it reads from standard input, and prints
// every reported document that comes back.
//
//   ipcpeer SOCKET CONNECTION_ID
//
// Input lines: "KEY DOCUMENT", KEY "-" for the empty key of a partial document. Output lines:
// "connected" once the streams are open and the state is set, then "reported DOCUMENT" for each
// reported document. End of input disconnects (and so deregisters) and ends the program.
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/task/context.h"
#include "pkg/ipc/client.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using voq::internal::task::Context;
  namespace ipc = voq::pkg::ipc;
  if (argc != 3) {
    std::cerr << "usage: ipcpeer SOCKET CONNECTION_ID\n";
    return 2;
  }
  ipc::Client client(argv[1]);
  const ipc::Metadata md = {{ipc::kMetadataType, {ipc::kTypeConnection}}, {ipc::kMetadataConnectionID, {argv[2]}}};
  if (auto connected = client.Connect(md, std::chrono::seconds(1)); !connected) {
    std::cerr << "ipcpeer: " << connected.error().message() << "\n";
    return 1;
  }
  // The worker registers the connection when it serves the Message stream, which may come after
  // Connect has returned here: the state is refused until then.
  auto state = client.UpdateStatus(0, "connected");
  for (int tries = 1; !state && tries < 300; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = client.UpdateStatus(0, "connected");
  }
  if (!state) {
    std::cerr << "ipcpeer: " << state.error().message() << "\n";
    return 1;
  }
  const auto reading = Context::WithCancel(Context::Background());
  std::thread printer([&] {
    while (auto reported = client.RecvReported().Pop(reading)) Say("reported " + reported->data());
  });
  Say("connected");

  std::string line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    const auto blank = line.find(' ');
    std::string key = line.substr(0, blank);
    const std::string document = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (key == "-") key.clear();
    if (auto sent = client.SendDesired(key, document); !sent) {
      std::cerr << "ipcpeer: " << sent.error().message() << "\n";
      status = 1;
      break;
    }
  }
  reading->cancel();
  printer.join();
  (void)client.Disconnect();
  return status;
}
