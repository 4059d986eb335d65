/*
 * Builds a command tree whose callbacks run Lua functions through lib::Do and print the answers. A
 * body returns a Result, which the callback turns into a CLI11 exception, so a failure reaches
 * whoever parses the command line. The tree is held here and replaced by each Init, while the Lua
 * root is set separately by lib::Init.
 */
#include "corvane/af/pkg/af.h"

#include <iostream>

#include "corvane/af/pkg/lib/lib.h"

namespace voq::corvane::af::pkg {
namespace {

std::shared_ptr<CLI::App> af_command;
std::string package_file_path;

struct ExecFlags {
  std::string func;
  std::string req;
};

// A failed command ends with its message, as the command line reports any other failure.
void OrThrow(const Result<>& result) {
  if (!result) throw CLI::RuntimeError(result.error().message(), 1);
}

}  // namespace

Result<> List(std::ostream& out) {
  auto [answer, error] = lib::Do("GetFunctions", "{}");
  if (error) return std::unexpected(*error);
  // With exceptions turned off, bad JSON yields a discarded value, which fails the object test
  // below and prints nothing, still as success.
  auto value = nlohmann::json::parse(answer, nullptr, false);
  if (!value.is_object() || !value.contains("data") || !value["data"].is_array()) return {};
  for (const auto& element : value["data"]) {
    out << "- " << (element.is_string() ? element.get<std::string>() : element.dump()) << "\n";
  }
  return {};
}

// Only an empty name fails here. A Lua failure is printed inside the response and the command
// succeeds, unlike in List.
Result<> Exec(const std::string& function_name, const std::string& request, std::ostream& out) {
  if (function_name.empty()) return Fail("need input function name");
  auto [answer, error] = lib::Do(function_name, request.empty() ? "{}" : request);
  lib::Response response;
  lib::DecodeAnswer(answer, response);
  response.Error = error;
  out << lib::ToJSON(response).dump(2) << "\n";
  return {};
}

void Init() {
  package_file_path = "/var/orvanta/af/product/productPackage";
  af_command = std::make_shared<CLI::App>("appliction framework", "af");
  af_command->require_subcommand(0, 1);
  auto* list = af_command->add_subcommand("list", "show support functions");
  list->callback([] { OrThrow(List(std::cout)); });
  // The options write into these fields during parsing, so the exec callback shares ownership to
  // keep them alive after Init returns.
  auto flags = std::make_shared<ExecFlags>();
  auto* exec = af_command->add_subcommand("exec", "exec function");
  exec->add_option("-f,--func", flags->func, "function name");
  exec->add_option("-r,--req", flags->req, "request body");
  exec->callback([flags] { OrThrow(Exec(flags->func, flags->req, std::cout)); });
}

std::shared_ptr<CLI::App> Command() { return af_command; }
const std::string& PackageFilePath() { return package_file_path; }

}  // namespace voq::corvane::af::pkg
