#include "pkg/voq/openvpn/client.h"

#include "pkg/voq/openvpn/process.h"

namespace voq::pkg::voq::openvpn {

namespace task = internal::task;

// A cleanly ended process runs again at most this many times.
constexpr int kMaxReruns = 6;

OvpnClient::~OvpnClient() {
  Stop();
}

void OvpnClient::Start(const task::ContextPtr& context, std::string program, std::vector<std::string> args) {
  ctx_ = task::Context::WithCancel(context);
  // Counted before the task starts, so a Stop right after Start waits for it.
  wg_.add();
  runner_ = std::thread([this, program = std::move(program), args = std::move(args)]() mutable {
    Run(std::move(program), std::move(args));
  });
}

void OvpnClient::Stop() {
  if (!ctx_) return;
  ctx_->cancel();
  wg_.wait();
  if (runner_.joinable()) runner_.join();
}

std::optional<Error> OvpnClient::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

int OvpnClient::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool OvpnClient::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void OvpnClient::SetErr(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  err_ = std::move(error);
}

void OvpnClient::Run(std::string program, std::vector<std::string> args) {
  // Nothing reads openvpn's own output (it writes its log to the log file); kept, it would grow
  // without bound.
  const ProcessOptions options{
      .program = std::move(program), .args = std::move(args), .output = Output::Discard, .context = ctx_};
  int reruns = 0;
  while (true) {
    auto child = ChildProcess::Start(options);
    if (!child) {
      SetErr(child.error());
      break;
    }
    {
      std::lock_guard lock(mutex_);
      ++runs_;
    }
    ProcessExit exit = (*child)->Wait();
    if (exit.error) {
      SetErr(std::move(exit.error));
      break;
    }
    SetErr(std::nullopt);
    if (ctx_->done() || reruns >= kMaxReruns) break;
    ++reruns;
    ctx_->wait_for(rerun_pause_);
  }
  ctx_->cancel();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wg_.done();
}

}  // namespace voq::pkg::voq::openvpn
