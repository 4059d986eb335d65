/*
 * Turns a program into requests for the runner: New has it compiled once and keeps just its text
 * and the compile-time environment, and Apply sends both again with every run, beside a fresh
 * environment and the input. The instance holds no compiled state of its own.
 */
#include "internal/jq/vm.h"

#include "internal/util/environment.h"

namespace voq::internal::jq {

VM::VM(Runner& runner, std::string program, std::string compile_environment)
    : runner_(runner), program_(std::move(program)), compileEnvironment_(std::move(compile_environment)) {}

VM::~VM() {
  (void)Close();
}

Result<std::unique_ptr<VM>> VM::New(std::string_view program, const task::ContextPtr& context, Runner& runner) {
  // Refused here already: no helper is needed to say so.
  if (HasModuleDirective(program)) return Fail(kModuleDirectiveError);
  wire::Request request;
  request.Kind = wire::RequestKind::kCompile;
  request.CompileEnv = util::ProgramEnvironment();
  request.Program = program;
  const Output compiled = runner.Run(request, context);
  if (compiled.Err) return std::unexpected(*compiled.Err);
  // The request is moved from after Run has returned. The constructor is private, so make_unique
  // could not call it.
  return std::unique_ptr<VM>(new VM(runner, std::move(request.Program), std::move(request.CompileEnv)));
}

Output VM::Apply(std::string_view input, const task::ContextPtr& context) {
  // Held for the whole run: another Apply on this instance, or Close, waits until it ends.
  std::lock_guard lock(lock_);
  if (closed_) {
    Output out;
    out.Err = Error("null jq instance");
    return out;
  }
  wire::Request request;
  request.Kind = wire::RequestKind::kRun;
  request.CompileEnv = compileEnvironment_;
  // The environment is read here, under its lock for a moment, never while the program runs.
  request.RunEnv = util::ProgramEnvironment();
  request.Program = program_;
  request.Input = input;
  return runner_.Run(request, context);
}

Result<> VM::Close() {
  std::lock_guard lock(lock_);
  closed_ = true;
  return {};
}

}  // namespace voq::internal::jq
