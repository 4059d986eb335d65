#pragma once
// What a Service supervises.
namespace voq::corvane::pellix::core {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Runs the child in the calling thread until it has been stopped.
  virtual void Start() = 0;
  // Asks the child to end; Start then returns.
  virtual void Stop() = 0;
};

}  // namespace voq::corvane::pellix::core
