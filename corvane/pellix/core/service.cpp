/*
 * Runs a set of children for as long as a context lasts. Serve gives each child a thread, does the
 * caller's start-up work, blocks until the context ends, then stops the children and waits a
 * limited time for them. The wait group counts running children for that limited wait, while the
 * thread handles are kept for the destructor, which joins without a limit.
 */
#include "corvane/pellix/core/service.h"

#include <exception>
#include <system_error>

#include "corvane/pellix/core/context.h"
#include "corvane/pellix/core/log.h"

namespace voq::corvane::pellix::core {

using TaskContext = voq::internal::task::Context;

Service::Service(const voq::internal::task::ContextPtr& parent)
    : ctx_(TaskContext::WithCancel(parent ? parent : TaskContext::Background())), worker_(NewWorker(ctx_)) {
  children_.push_back(worker_);
}

Service::~Service() {
  // This ends only children that follow ctx_. Stop is not called here, so others must have been
  // told to end before, or the join below waits for them.
  ctx_->cancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void Service::AddChild(std::string_view, std::shared_ptr<ChildProcess> child) {
  if (!child) return;
  std::lock_guard lock(mutex_);
  children_.push_back(std::move(child));
}

std::vector<std::shared_ptr<ChildProcess>> Service::Children() {
  std::lock_guard lock(mutex_);
  // A copy, so mutex_ is not held while the children's Stop runs.
  return children_;
}

void Service::StartChildren() {
  for (auto& child : Children()) {
    // Counted before the thread exists, so a quick child cannot call done ahead of its add; a
    // thread that fails to start gives its count back below.
    wg_.add();
    try {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, child] {
        try {
          child->Start();
        } catch (const std::exception& e) {
          Log().Errorf("child process ended by an exception: %s", e.what());
        } catch (...) {
          Log().Error("child process ended by an exception");
        }
        wg_.done();
      });
    } catch (const std::system_error& e) {
      wg_.done();
      Log().Errorf("cannot start a child process: %s", e.what());
    }
  }
}

void Service::StopChildren() {
  const auto children = Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->Stop();
}

void Service::Serve(const std::function<void()>& started) {
  StartChildren();
  if (started) {
    // A failure here is only logged; Serve still waits for the context to end.
    try {
      started();
    } catch (const std::exception& e) {
      Log().Errorf("service start-up work failed: %s", e.what());
    } catch (...) {
      Log().Error("service start-up work failed");
    }
  }
  ctx_->wait();
  StopChildren();
  GracefulShutDown();
}

void Service::GracefulShutDown() {
  // Children that end later change nothing; their threads are joined when the service goes.
  (void)wg_.wait(TaskContext::WithTimeout(TaskContext::Background(), kShutdownLimit));
}

std::unique_ptr<Service> NewService() {
  return std::make_unique<Service>(InitContext().GetContext());
}

std::unique_ptr<Service> NewService(const voq::internal::task::ContextPtr& parent) {
  return std::make_unique<Service>(parent);
}

}  // namespace voq::corvane::pellix::core
