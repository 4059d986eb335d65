#pragma once
// One compiled jq program that runs over JSON texts. Each output service owns its programs; a
// program is never shared between groups. The program runs in a jq helper process (runner.h), so
// that a program that crashes libjq, loops or grows without end costs its run, not the daemon.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/jq/engine.h"
#include "internal/jq/runner.h"
#include "internal/task/context.h"

namespace voq::internal::jq {

class VM {
 public:
  // Compiles program (in a helper). The error is the compiler's last message ("jq: 1 compile
  // error" for one syntax error), a refusal of module directives, or a run's error (ErrorCode)
  // when the compiler crashed or overran. $ENV is bound to the programs' variables of this moment.
  [[nodiscard]] static Result<std::unique_ptr<VM>> New(std::string_view program,
                                                       const task::ContextPtr& context = task::Context::Background(),
                                                       Runner& runner = Runner::Default());

  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Runs the program once over input, within the runner's budgets and until context ends; `env`
  // reads the programs' variables of this moment. After Close: the error "null jq instance".
  [[nodiscard]] Output Apply(std::string_view input, const task::ContextPtr& context = task::Context::Background());

  // Releases the program; safe to repeat, and safe while another thread is in Apply (it waits).
  Result<> Close();

 private:
  VM(Runner& runner, std::string program, std::string compile_environment);

  std::mutex lock_;
  Runner& runner_;
  const std::string program_;
  const std::string compileEnvironment_;
  bool closed_ = false;
};

}  // namespace voq::internal::jq
