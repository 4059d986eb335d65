#pragma once
// One compiled jq program that runs over JSON texts. Each output service owns its programs; a
// program is never shared between groups.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

struct jq_state;

namespace voq::internal::jq {

// What one run gives: the program's last output as compact JSON (empty when it gave none) and,
// when the input did not parse or the program raised an error, that message. Callers look at
// Err first; Text then holds whatever the program put out before the error.
struct Output {
  std::string Text;
  std::optional<Error> Err;
};

class VM {
 public:
  // Compiles program. The error is the compiler's last message ("jq: 1 compile error" for one
  // syntax error), or a refusal of module directives.
  [[nodiscard]] static Result<std::unique_ptr<VM>> New(std::string_view program);

  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Runs the program once over input. After Close: the error "null jq instance".
  [[nodiscard]] Output Apply(std::string_view input);

  // Releases the program; safe to repeat, and safe while another thread is in Apply (it waits).
  Result<> Close();

 private:
  VM();
  Result<> compile(std::string_view program);

  std::mutex lock_;
  jq_state* jq_ = nullptr;
};

// Installs the compile-error callback of a jq state: each message the compiler reports replaces
// the text in *cell. The messages are copied out and released at once.
void compile_err_cb(jq_state* jq, std::string* cell);

}  // namespace voq::internal::jq
