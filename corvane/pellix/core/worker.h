#pragma once
// Runs queued jobs one at a time, in queue order, on the thread that runs Start.
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvane/pellix/core/child_process.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"

namespace voq::corvane::pellix::core {

struct Content {
  std::string Key;
  std::any Value;
  std::int64_t Timestamp = 0;
};

struct Job {
  Content content;
  std::function<void(const Content&)> hnd;
};

class Worker final : public ChildProcess {
 public:
  static constexpr std::size_t kQueueSize = 1024;

  // A worker under the context (a background one when none is given).
  explicit Worker(const voq::internal::task::ContextPtr& parent);

  // Queues the job, waiting while the queue is full. Once the worker is stopped nothing would
  // take the job, so the wait ends then and the job is dropped.
  void AddJob(Job job);
  // Runs jobs until the worker's context ends; jobs still queued then are dropped.
  void Start() override;
  // Ends Start; a job that is running finishes first.
  void Stop() override { ctx_->cancel(); }

  [[nodiscard]] std::size_t Queued() const { return jobQueue_.Count(); }

 private:
  voq::internal::task::ContextPtr ctx_;
  voq::internal::queue::Queue<Job> jobQueue_{kQueueSize};
};

[[nodiscard]] std::shared_ptr<Worker> NewWorker(const voq::internal::task::ContextPtr& parent);

}  // namespace voq::corvane::pellix::core
