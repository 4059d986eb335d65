#pragma once
// The application framework's Lua side: its root folder, the module search path that its scripts
// rely on, and calls of its global Lua functions.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "internal/errors/error.h"

namespace voq::corvane::af::pkg::lib {

// What `af exec` prints: the function's decoded answer, its code and the call's error.
struct Response {
  nlohmann::json Data;  // null when absent
  int Code = 0;
  std::optional<voq::Error> Error;
};
// {"data": ..., "code": ..., "error": {} or null}: an error prints as an empty object.
nlohmann::ordered_json ToJSON(const Response& response);
// Reads data and code from an answer text; whatever does not decode is left as it is.
void DecodeAnswer(const std::string& answer, Response& response);

// The package's start-up step: fixes the root folder (AF_PATH when set and not empty, else
// "/var/orvanta/af") and sets LUA_PATH, for this process and the programs it starts, to the
// root's "internal", "lib", "zelkor" and bare "?.lua" patterns, in that order.
void Init();
const std::string& RootFolder();

// Runs "lib/index.lua" under the root folder, then calls the global `function_name` with the
// request text. The answer is the result's text form; on any failure it is "{}" with the error.
// One interpreter serves the whole process, made on the first call; calls take turns.
std::pair<std::string, std::optional<voq::Error>> Do(const std::string& function_name, const std::string& request);

}  // namespace voq::corvane::af::pkg::lib
