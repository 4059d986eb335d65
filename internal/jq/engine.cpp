#include "internal/jq/engine.h"

#include <cctype>
#include <utility>
#include <vector>

extern "C" {
#include <jq.h>
#include <jv.h>
}

namespace voq::internal::jq {
namespace {

extern "C" void compile_err_cb_callback(void* data, jv message) {
  auto* cell = static_cast<std::string*>(data);
  if (jv_get_kind(message) == JV_KIND_STRING) {
    *cell = jv_string_value(message);
  } else {
    cell->clear();
  }
  jv_free(message);
}

// A program has no inputs beyond the one it is applied to: `input` and `inputs` end with an
// error. Without a callback libjq 1.6 misbehaves on them.
extern "C" jv no_more_inputs(jq_state*, void*) {
  return jv_invalid_with_msg(jv_string("No more inputs"));
}

// `debug` messages have nowhere to go.
extern "C" void drop_debug_message(void*, jv message) {
  jv_free(message);
}

// The error that an invalid value carries: its message when that is a string. A message of any
// other kind (error({...})) is still an error, written as JSON; only a value without a message
// (the normal end of a program's output) is none.
std::optional<Error> jvError(jv value) {
  if (jv_get_kind(value) != JV_KIND_INVALID) {
    jv_free(value);
    return std::nullopt;
  }
  jv message = jv_invalid_get_msg(value);
  std::optional<Error> error;
  switch (jv_get_kind(message)) {
    case JV_KIND_STRING:
      error = Error(jv_string_value(message));
      jv_free(message);
      break;
    case JV_KIND_NULL:
    case JV_KIND_INVALID:
      jv_free(message);
      break;
    default: {
      jv text = jv_dump_string(message, 0);
      error = Error(std::string("(not a string): ") + jv_string_value(text));
      jv_free(text);
      break;
    }
  }
  return error;
}

bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

}  // namespace

bool HasModuleDirective(std::string_view program) {
  std::size_t i = 0;
  while (i < program.size()) {
    const char c = program[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '#') {
      while (i < program.size() && program[i] != '\n') ++i;
    } else {
      break;
    }
  }
  const std::string_view rest = program.substr(i);
  for (std::string_view keyword : {"import", "include", "module"}) {
    if (!rest.starts_with(keyword)) continue;
    const std::string_view after = rest.substr(keyword.size());
    if (after.empty() || !IsIdentifierChar(after.front())) {
      // "import::f" is a qualified function name, not the keyword.
      if (after.starts_with("::")) continue;
      return true;
    }
  }
  return false;
}

void compile_err_cb(jq_state* jq, std::string* cell) {
  jq_set_error_cb(jq, compile_err_cb_callback, cell);
}

Program::Program() {
  jq_ = jq_init();
  if (jq_ == nullptr) return;
  jq_set_input_cb(jq_, no_more_inputs, nullptr);
  jq_set_debug_cb(jq_, drop_debug_message, nullptr);
  jq_set_attr(jq_, jv_string("JQ_LIBRARY_PATH"), jv_array());
}

Program::Program(Program&& other) noexcept : jq_(std::exchange(other.jq_, nullptr)) {}

Program& Program::operator=(Program&& other) noexcept {
  if (this != &other) {
    if (jq_ != nullptr) jq_teardown(&jq_);
    jq_ = std::exchange(other.jq_, nullptr);
  }
  return *this;
}

Program::~Program() {
  if (jq_ != nullptr) jq_teardown(&jq_);
}

Result<Program> Program::Compile(std::string_view program) {
  if (HasModuleDirective(program)) return Fail(kModuleDirectiveError);
  Program compiled;
  if (compiled.jq_ == nullptr) return Fail("jq: cannot allocate a program");
  std::string message;
  compile_err_cb(compiled.jq_, &message);
  std::vector<char> text(program.begin(), program.end());
  text.push_back('\0');
  const int done = jq_compile(compiled.jq_, text.data());
  jq_set_error_cb(compiled.jq_, nullptr, nullptr);
  if (done == 0) return Fail(message);
  return compiled;
}

void Program::OnOutOfMemory(void (*handler)(void*)) {
  // jq_next installs the state's handler for its thread each time it runs.
  jq_set_nomem_handler(jq_, handler, nullptr);
}

Output Program::Run(std::string_view input) {
  Output out;
  const std::string text(input);
  jv value = jv_parse(text.c_str());
  if (jv_get_kind(value) == JV_KIND_INVALID) {
    out.Err = jvError(value);
    return out;
  }
  jq_start(jq_, value, 0);
  // Only the last output counts: the earlier ones are dropped unwritten.
  jv last = jv_invalid();
  while (true) {
    jv result = jq_next(jq_);
    if (jv_get_kind(result) == JV_KIND_INVALID) {
      out.Err = jvError(result);
      break;
    }
    jv_free(last);
    last = result;
  }
  if (jv_get_kind(last) != JV_KIND_INVALID) {
    jv dumped = jv_dump_string(last, 0);
    out.Text = jv_string_value(dumped);
    jv_free(dumped);
  } else {
    jv_free(last);
  }
  return out;
}

}  // namespace voq::internal::jq
