#include "pkg/ipc/server.h"

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/stream_error.h"

namespace voq::pkg::ipc {
namespace {

using internal::gofmt::Sprintf;
using internal::task::Context;
using internal::task::ContextPtr;

// The address serves on TCP when the path holds "tcp:" anywhere; only that first "tcp:" is cut out.
bool IsTCP(const std::string& path) {
  return path.find("tcp:") != std::string::npos;
}

std::string TCPAddress(const std::string& path) {
  std::string address = path;
  address.erase(address.find("tcp:"), 4);
  return address;
}

std::mutex after_bind_mutex;
std::function<void(const std::string&)> after_bind_hook;

std::function<void(const std::string&)> before_taking_path_hook;

void RunHook(const std::function<void(const std::string&)>& stored, const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(after_bind_mutex);
    hook = stored;
  }
  if (hook) hook(path);
}

void RunAfterBindHook(const std::string& path) {
  RunHook(after_bind_hook, path);
}

// gRPC shuts its library down with its last object, and that shutdown waits up to ten seconds for
// the thread that polls for the reactors' completions. The process keeps the library instead: it
// made a server once, and its threads end with the process.
bool KeepGrpcForTheProcess() {
  static const bool kept = [] {
    grpc_init();
    return true;
  }();
  return kept;
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Like mkdir -p, for a folder that the daemon's group may add entries to; the sticky bit keeps the
// root socket to root: no one else may move it aside and listen in its place. Errors are left for
// the listen to show.
void MakeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  (void)internal::base::MakeOwnFolder(folder.string(), internal::base::kGroupFolderMode,
                                      internal::base::kGroupFolderMode);
}

}  // namespace

CallContext::CallContext(CallContext&& other) noexcept
    : server_(std::exchange(other.server_, nullptr)), id_(other.id_), state_(std::move(other.state_)) {}

CallContext& CallContext::operator=(CallContext&& other) noexcept {
  if (this != &other) {
    reset();
    server_ = std::exchange(other.server_, nullptr);
    id_ = other.id_;
    state_ = std::move(other.state_);
  }
  return *this;
}

CallContext::~CallContext() {
  reset();
}

void CallContext::reset() {
  if (server_ != nullptr) server_->Unwatch(id_);
  server_ = nullptr;
  // The call is over for whoever still holds its context.
  if (state_) state_->ctx->cancel();
}

const ContextPtr& CallContext::ctx() const {
  static const ContextPtr kNone;
  return state_ ? state_->ctx : kNone;
}

bool CallContext::Cancelled() const {
  return state_ && state_->Cancelled();
}

grpc::Status CallContext::RecvEndStatus() const {
  return Cancelled() ? CanceledStatus() : grpc::Status::OK;
}

Server::Server(std::string path, grpc::Service* echo)
    : init_(KeepGrpcForTheProcess()),
      path_(std::move(path)),
      echo_(echo),
      ctx_(Context::WithCancel(Context::Background())),
      watcher_([this](std::stop_token stop) { WatchLoop(stop); }) {}

Server::~Server() {
  bool serving = false;
  {
    std::lock_guard lock(mutex_);
    serving = state_ == State::kServing;
  }
  if (serving) (void)Disconnect();
}

std::unique_ptr<Server> NewServer(std::string path, grpc::Service* echo) {
  if (!IsTCP(path)) MakeFolders(std::filesystem::path(path).parent_path());
  return std::make_unique<Server>(std::move(path), echo);
}

Result<void> Server::Connect() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::kStopped) return {};
    if (state_ == State::kServing) return Fail("ipc server is already serving");
  }
  const bool tcp = IsTCP(path_);
  // gRPC binds the socket in a private folder beside the path (it gives the socket the mode the
  // umask leaves); the socket takes the path only once it serves with its mode set, in one step
  // that replaces whatever stands there (a stale socket of an earlier run, or what a member of the
  // group put there). Removing the old one first would leave a moment in which someone else could
  // take the name and receive the calls of root's clients.
  std::string address;
  std::optional<internal::base::SocketBinding> binding;
  std::string bound;
  if (tcp) {
    address = TCPAddress(path_);
  } else {
    binding = internal::base::MakeSocketBinding(path_);
    if (binding) {
      bound = binding->socket;
    } else {
      // Only a path within a few bytes of the system's limit, or a folder that takes no entry,
      // comes here; it keeps that moment.
      bound = path_;
      RemoveFile(path_);
    }
    address = "unix:" + bound;
  }
  // What the start leaves when it ends without serving: nothing.
  const auto remove_bound = [&] {
    if (binding) internal::base::RemoveSocketBinding(*binding);
  };

  static std::once_flag reflection_once;
  std::call_once(reflection_once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });

  grpc::ServerBuilder builder;
  // gRPC would otherwise share a TCP port with another listener silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(static_cast<int>(kMaxMessageSize));
  builder.SetMaxSendMessageSize(static_cast<int>(kMaxMessageSize));
  // One queue and one idle poller for the synchronous calls: the agent's callers are a handful of
  // in-process clients, and every idle poller is a thread with its stack.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  if (echo_ != nullptr) builder.RegisterService(echo_);
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  // A stop may come at any moment of the start: the start then ends as a stop, not as a failure to
  // serve, and leaves nothing behind.
  if (!server) {
    remove_bound();
    if (Stopped()) return {};
    SetState(State::kFailed);
    return Fail(tcp ? Sprintf("listen tcp %s: cannot listen on this address", address)
                    : Sprintf("listen unix %s: cannot listen on this socket", path_));
  }
  // The start ends without serving: gRPC's shutdown removes the socket it bound while it is a
  // socket (and does the same at the end of serving, when nothing of ours is left at that name).
  const auto abandon = [&] {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    remove_bound();
  };
  RunAfterBindHook(path_);
  // Every client of the socket runs in this process: the mode is set before the socket takes its
  // name, so that it is never wider there.
  if (!tcp && ::chmod(bound.c_str(), 0600) != 0) {
    const std::string reason = internal::base::ErrnoText(errno);
    abandon();
    if (Stopped()) return {};
    SetState(State::kFailed);
    return Fail(Sprintf("chmod %s: %s", path_, reason));
  }
  if (!tcp) RunHook(before_taking_path_hook, path_);
  {
    std::unique_lock lock(mutex_);
    // Under the lock, so that Disconnect removes the socket file either after this or in place of it.
    const bool stopped = state_ == State::kStopped;
    const int moved = (stopped || tcp || bound == path_) ? 0 : ::rename(bound.c_str(), path_.c_str());
    const std::string reason = moved == 0 ? std::string() : internal::base::ErrnoText(errno);
    if (moved == 0 && !stopped && binding) internal::base::RemoveSocketBinding(*binding);
    if (stopped || moved != 0) {
      lock.unlock();
      abandon();
      if (stopped || Stopped()) return {};
      SetState(State::kFailed);
      return Fail(Sprintf("listen unix %s: %s", path_, reason));
    }
    server_ = server;
    selected_port_ = tcp ? port : 0;
    state_ = State::kServing;
    state_changed_.notify_all();
  }
  server->Wait();
  return {};
}

Result<void> Server::Disconnect() {
  std::shared_ptr<grpc::Server> server;
  {
    std::lock_guard lock(mutex_);
    server = server_;
    state_ = State::kStopped;
    state_changed_.notify_all();
  }
  // The watched calls are cancelled before their handlers wake, so a client sees its call cancelled
  // by the server's stop rather than whatever status a handler gives when its wait ends. Then the
  // handlers waiting on the server's or a call's context return; the deadline of now cancels every
  // other call, which ends blocked reads and writes.
  StopWatchedCalls();
  ctx_->cancel();
  if (server) server->Shutdown(std::chrono::system_clock::now());
  if (!IsTCP(path_)) RemoveFile(path_);
  return {};
}

void SetAfterBindHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(after_bind_mutex);
  after_bind_hook = std::move(hook);
}

void SetBeforeTakingPathHookForTesting(std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(after_bind_mutex);
  before_taking_path_hook = std::move(hook);
}

bool Server::Stopped() const {
  std::lock_guard lock(mutex_);
  return state_ == State::kStopped;
}

bool Server::WaitServing(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  state_changed_.wait_for(lock, timeout, [&] { return state_ != State::kIdle; });
  return state_ == State::kServing;
}

int Server::SelectedPort() const {
  std::lock_guard lock(mutex_);
  return selected_port_;
}

void Server::SetState(State state) {
  std::lock_guard lock(mutex_);
  if (state_ != State::kStopped) state_ = state;
  state_changed_.notify_all();
}

CallContext Server::Watch(grpc::ServerContext* call) {
  auto state = std::make_shared<detail::WatchedCall>(call, Context::WithCancel(ctx_));
  if (call == nullptr) return CallContext(nullptr, 0, std::move(state));
  std::lock_guard lock(watch_mutex_);
  const std::uint64_t id = next_watch_id_++;
  watched_.emplace(id, state);
  watch_changed_.notify_all();
  return CallContext(this, id, std::move(state));
}

void Server::StopWatchedCalls() {
  std::lock_guard lock(watch_mutex_);
  for (const auto& [id, watched] : watched_) {
    // Marked first: a receive that fails because of this cancellation must read it as one.
    watched->stopped = true;
    watched->call->TryCancel();
  }
}

void Server::Unwatch(std::uint64_t id) {
  std::lock_guard lock(watch_mutex_);
  watched_.erase(id);
}

void Server::WatchLoop(std::stop_token stop) {
  std::unique_lock lock(watch_mutex_);
  while (!stop.stop_requested()) {
    if (watched_.empty()) {
      watch_changed_.wait(lock, stop, [&] { return !watched_.empty(); });
      continue;
    }
    // A watched call's server context stays valid while it is in the map: its handler removes it
    // under this lock before returning.
    std::vector<ContextPtr> ended;
    for (const auto& [id, watched] : watched_) {
      if (!watched->ctx->done() && watched->call->IsCancelled()) ended.push_back(watched->ctx);
    }
    if (!ended.empty()) {
      // Cancel hooks may reach back into the server; run them without the lock.
      lock.unlock();
      for (const auto& ctx : ended) ctx->cancel();
      lock.lock();
    }
    watch_changed_.wait_for(lock, stop, kCallPollInterval, [] { return false; });
  }
}

}  // namespace voq::pkg::ipc
