#pragma once
// Supervises child processes: each runs in a thread of its own; stopping stops them in reverse
// order of adding and waits for their threads, but at most 5 s. The service's own Worker is
// always its first child.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/pellix/core/child_process.h"
#include "corvane/pellix/core/worker.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"

namespace voq::corvane::pellix::core {

class Service {
 public:
  static constexpr std::chrono::seconds kShutdownLimit{5};

  // A service under the context; see NewService.
  explicit Service(const voq::internal::task::ContextPtr& parent);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Joins every child thread, also one that outlived the shutdown limit.
  ~Service();

  // Appends a child; the name only documents the call.
  void AddChild(std::string_view name, std::shared_ptr<ChildProcess> child);
  // Queues a job on the service's worker, waiting while its queue is full.
  void AddJobToWorkerQueue(Job job) { worker_->AddJob(std::move(job)); }
  // Starts each child's Start in a thread of its own, in the order added.
  void StartChildren();
  // Calls each child's Stop, the last added first.
  void StopChildren();
  [[nodiscard]] const voq::internal::task::ContextPtr& GetContext() const { return ctx_; }
  void Stop() { ctx_->cancel(); }
  // Starts the children, runs `started` (when given) on the calling thread, waits until the
  // service's context ends, stops the children and waits for them (GracefulShutDown). Work in
  // `started` may rely on the children running, the worker among them.
  void Serve(const std::function<void()>& started = {});
  // Waits until every child thread has ended, but at most 5 s.
  void GracefulShutDown();

  [[nodiscard]] const std::shared_ptr<Worker>& worker() const { return worker_; }

 private:
  std::vector<std::shared_ptr<ChildProcess>> Children();

  voq::internal::task::ContextPtr ctx_;
  voq::internal::task::WaitGroup wg_;
  std::shared_ptr<Worker> worker_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ChildProcess>> children_;
  std::vector<std::thread> threads_;
};

// A service under the process context (InitContext), so a stop signal ends it.
[[nodiscard]] std::unique_ptr<Service> NewService();
// A service under another context.
[[nodiscard]] std::unique_ptr<Service> NewService(const voq::internal::task::ContextPtr& parent);

}  // namespace voq::corvane::pellix::core
