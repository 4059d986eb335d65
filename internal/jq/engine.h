#pragma once
// libjq itself: one compiled program and its runs, in the process that calls it. Only the jq helper
// process uses it (and the benchmark that weighs the helper against it): libjq 1.6 has no step
// limit and aborts the process when an allocation fails, so the daemon never runs it in its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

struct jq_state;

namespace voq::internal::jq {

// What one run gives: the program's last output as compact JSON (empty when it gave none) and,
// when the input did not parse or the program raised an error, that message. Callers look at
// Err first; Text then holds whatever the program put out before the error. An error with a code
// (ErrorCode) did not come from the program's own flow but from what ended it from outside.
struct Output {
  std::string Text;
  std::optional<Error> Err;
};

// Module directives can only open a program. They make libjq read .jq and .json files from any
// folder that the program names, and abort the process for a "$ORIGIN/" search path, so a format
// from the cloud may not use them.
[[nodiscard]] bool HasModuleDirective(std::string_view program);

// The text of the refusal of module directives.
inline constexpr const char* kModuleDirectiveError =
    "jq: error: module directives (import, include, module) are not allowed";

class Program {
 public:
  // Compiles program against the environment of the moment ($ENV is bound here). The error is the
  // compiler's last message ("jq: 1 compile error" for one syntax error).
  [[nodiscard]] static Result<Program> Compile(std::string_view program);

  Program(Program&& other) noexcept;
  Program& operator=(Program&& other) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  // Runs the program once over input; `env` reads the environment of the moment.
  [[nodiscard]] Output Run(std::string_view input);

  // Called by libjq when an allocation fails, in place of its own message and abort. It must not
  // return (libjq aborts when it does).
  void OnOutOfMemory(void (*handler)(void*));

 private:
  Program();
  jq_state* jq_ = nullptr;
};

// Installs the compile-error callback of a jq state: each message the compiler reports replaces
// the text in *cell. The messages are copied out and released at once.
void compile_err_cb(jq_state* jq, std::string* cell);

}  // namespace voq::internal::jq
