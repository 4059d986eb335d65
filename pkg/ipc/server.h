#pragma once
// The worker's side of the IPC service: a gRPC server for ExportEngine on a Unix socket (or on TCP
// when the path holds "tcp:"), with the reflection service beside it. The service may serve its
// calls synchronously, with reactors (gRPC's callback API), or both; the worker serves its streams
// with reactors (see StreamCore) and its unary calls synchronously.
//
// gRPC's Shutdown waits for every running call: a synchronous handler must return, and a reactor
// must finish its call once it learns of the cancellation (OnCancel). So every wait of a call must
// end when the call is cancelled or the server stops. For synchronous handlers the server keeps a
// context that Disconnect cancels before it shuts down, and gives each handler a call context
// (Watch) that also ends when the client cancels the call or goes away. Handlers bind their waits
// (queue pushes, waits for a registration, waits for the end of a stream) to it.
//
// A synchronous handler that shares its stream through the connection table:
//   const CallContext call = server.Watch(context);           // a local of the handler
//   auto slot = std::make_shared<DesiredStreamSlot>(stream, call);
//   entry->DesiredStream.Store(slot);
//   while (auto request = slot->Recv()) queue.PushCtx(call.ctx(), ...);
//   slot->Close();                                            // before returning
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/msg.h"

namespace voq::pkg::ipc {

class Server {
 public:
  // How often running calls are checked for cancellation: the synchronous API has no callback.
  static constexpr std::chrono::milliseconds kCallPollInterval{50};

  // echo is the implementation (the worker); it must outlive the server.
  Server(std::string path, grpc::Service* echo);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server (as Disconnect) when it still serves.
  ~Server();

  // Listens and serves; returns when Disconnect has stopped the server, or at once with the
  // listen error. The socket is bound in a private folder beside the path, gets mode 0600 (every
  // client of the socket runs in this process) and then takes the path in one step, replacing a
  // stale file there or whatever another user of the folder put there meanwhile; a folder at the
  // path is a listen error.
  Result<void> Connect();
  // Stops the server at once: cancels Context(), ends every running call, closes the listener and
  // removes the socket file. Returns when every handler has returned. Always success.
  Result<void> Disconnect();

  // Waits until Connect serves, has failed or the server was stopped; true when it serves.
  bool WaitServing(std::chrono::steady_clock::duration timeout);
  // The TCP port chosen when serving on TCP (useful with port 0); 0 otherwise.
  [[nodiscard]] int SelectedPort() const;
  [[nodiscard]] const std::string& path() const { return path_; }

  // Cancelled by Disconnect before the server shuts down.
  [[nodiscard]] const internal::task::ContextPtr& Context() const { return ctx_; }
  // A context for the running call: a child of Context() that also ends when the call is
  // cancelled (the client cancelled it, closed its channel or went away).
  CallContext Watch(grpc::ServerContext* call);

 private:
  friend class CallContext;
  enum class State { kIdle, kServing, kFailed, kStopped };

  void Unwatch(std::uint64_t id);
  void StopWatchedCalls();
  void WatchLoop(std::stop_token stop);
  void SetState(State state);
  [[nodiscard]] bool Stopped() const;

  const bool init_;
  const std::string path_;
  grpc::Service* const echo_;
  const internal::task::ContextPtr ctx_;

  mutable std::mutex mutex_;
  std::condition_variable state_changed_;
  State state_ = State::kIdle;
  std::shared_ptr<grpc::Server> server_;
  int selected_port_ = 0;

  std::mutex watch_mutex_;
  std::condition_variable_any watch_changed_;
  std::map<std::uint64_t, std::shared_ptr<detail::WatchedCall>> watched_;
  std::uint64_t next_watch_id_ = 1;
  std::jthread watcher_;  // last: joined before the members it uses are destroyed
};

// Runs hook in every Connect after the listener is bound (in its private folder) and before the
// socket file's mode is set (for tests that stop a server in the middle of its start); an empty
// hook removes it.
void SetAfterBindHookForTesting(std::function<void(const std::string& path)> hook);
// Runs hook in every Connect on a Unix socket right before the socket takes its path (for tests
// that put something at the path at that moment); an empty hook removes it.
void SetBeforeTakingPathHookForTesting(std::function<void(const std::string& path)> hook);

// Makes a server for path with the implementation echo. The folder that holds path is created
// with its missing parents, mode 01775: the group may add entries, but only root may move or
// remove root's (a failure shows up later as a listen failure); nothing is opened yet.
std::unique_ptr<Server> NewServer(std::string path, grpc::Service* echo);

}  // namespace voq::pkg::ipc
