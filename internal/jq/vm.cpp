#include "internal/jq/vm.h"

#include <cctype>
#include <vector>

extern "C" {
#include <jq.h>
#include <jv.h>
}

#include "internal/util/environment.h"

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

// `debug` messages have nowhere to go in the daemon.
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

// Module directives can only open a program. They make libjq read .jq and .json files from any
// folder that the program names, and abort the process for a "$ORIGIN/" search path, so a
// format from the cloud may not use them.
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

}  // namespace

void compile_err_cb(jq_state* jq, std::string* cell) {
  jq_set_error_cb(jq, compile_err_cb_callback, cell);
}

VM::VM() {
  jq_ = jq_init();
  if (jq_ == nullptr) return;
  jq_set_input_cb(jq_, no_more_inputs, nullptr);
  jq_set_debug_cb(jq_, drop_debug_message, nullptr);
  jq_set_attr(jq_, jv_string("JQ_LIBRARY_PATH"), jv_array());
}

VM::~VM() {
  (void)Close();
}

Result<std::unique_ptr<VM>> VM::New(std::string_view program) {
  std::unique_ptr<VM> vm(new VM());
  if (vm->jq_ == nullptr) return Fail("jq: cannot allocate a program");
  if (auto compiled = vm->compile(program); !compiled) {
    (void)vm->Close();
    return std::unexpected(compiled.error());
  }
  return vm;
}

Result<> VM::compile(std::string_view program) {
  if (HasModuleDirective(program)) return Fail("jq: error: module directives (import, include, module) are not allowed");
  std::string message;
  compile_err_cb(jq_, &message);
  std::vector<char> text(program.begin(), program.end());
  text.push_back('\0');
  int compiled = 0;
  {
    // $ENV is read while the program compiles.
    util::EnvironmentReadLock environment;
    compiled = jq_compile(jq_, text.data());
  }
  jq_set_error_cb(jq_, nullptr, nullptr);
  if (compiled == 0) return Fail(message);
  return {};
}

Output VM::Apply(std::string_view input) {
  std::lock_guard lock(lock_);
  Output out;
  if (jq_ == nullptr) {
    out.Err = Error("null jq instance");
    return out;
  }
  const std::string text(input);
  jv value = jv_parse(text.c_str());
  if (jv_get_kind(value) == JV_KIND_INVALID) {
    out.Err = jvError(value);
    return out;
  }
  // `env` reads the environment while the program runs.
  util::EnvironmentReadLock environment;
  jq_start(jq_, value, 0);
  while (true) {
    jv result = jq_next(jq_);
    if (jv_get_kind(result) == JV_KIND_INVALID) {
      out.Err = jvError(result);
      return out;
    }
    jv dumped = jv_dump_string(result, 0);
    out.Text = jv_string_value(dumped);
    jv_free(dumped);
  }
}

Result<> VM::Close() {
  std::lock_guard lock(lock_);
  if (jq_ != nullptr) {
    jq_teardown(&jq_);
    jq_ = nullptr;
  }
  return {};
}

}  // namespace voq::internal::jq
