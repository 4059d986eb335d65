/*
 * Runs named Lua functions in one interpreter shared by the whole process and carries their
 * answers back as text. Init fixes the framework root and the module search path, and must run
 * before the first Do, since the Lua libraries read LUA_PATH when they are opened. Do then loads
 * the index script, calls the function and returns either its text or "{}" with an error.
 * DecodeAnswer and ToJSON turn that text into a response and its printable form.
 */
#include "corvane/af/pkg/lib/lib.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace voq::corvane::af::pkg::lib {
namespace {

std::string root_folder;

// "/opt/fw" and "/opt/fw/" both give "/opt/fw/lib/?.lua" for the tail "lib/?.lua"; an empty root
// leaves the tail relative.
std::string JoinRoot(const std::string& tail) {
  if (root_folder.empty() || root_folder.back() == '/') return root_folder + tail;
  return root_folder + "/" + tail;
}

// The interpreter lives until the process ends, as the framework's scripts expect state to stay.
struct Interpreter {
  std::mutex mutex;  // one call at a time: a Lua state is not thread-safe
  lua_State* state = nullptr;
};

Interpreter& Shared() {
  static Interpreter* interpreter = new Interpreter();  // never destroyed: a call may run at exit
  return *interpreter;
}

// The text form of a value, as Lua's own tostring gives it.
std::string TextForm(lua_State* state, int index) {
  switch (lua_type(state, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      std::size_t length = 0;
      lua_pushvalue(state, index);  // lua_tolstring converts numbers in place: work on a copy
      const char* text = lua_tolstring(state, -1, &length);
      // Copying by length keeps zero bytes inside a Lua string.
      std::string out(text, length);
      lua_pop(state, 1);
      return out;
    }
    case LUA_TBOOLEAN: return lua_toboolean(state, index) ? "true" : "false";
    case LUA_TNIL: return "nil";
    default: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%s: %p", lua_typename(state, lua_type(state, index)),
                    lua_topointer(state, index));
      return buffer;
    }
  }
}

std::string PopError(lua_State* state) {
  // An error value that is neither string nor number, such as a table, has no text here and gets
  // the fallback.
  std::string text = lua_isstring(state, -1) ? lua_tostring(state, -1) : "unknown Lua error";
  lua_pop(state, 1);
  return text;
}

}  // namespace

// The ordered type prints the keys in the order they are set.
nlohmann::ordered_json ToJSON(const Response& response) {
  nlohmann::ordered_json out;
  out["data"] = response.Data;
  out["code"] = response.Code;
  out["error"] = response.Error ? nlohmann::ordered_json::object() : nlohmann::ordered_json();
  return out;
}

// Whatever is missing or unusable leaves the response's field as it was, so a code of 2.5 or text
// that is not JSON changes nothing.
void DecodeAnswer(const std::string& answer, Response& response) {
  auto value = nlohmann::json::parse(answer, nullptr, false);
  if (!value.is_object()) return;
  if (auto it = value.find("data"); it != value.end()) response.Data = *it;
  if (auto it = value.find("code"); it != value.end() && it->is_number_integer()) response.Code = it->get<int>();
}

void Init() {
  const char* env = std::getenv("AF_PATH");
  root_folder = env != nullptr && *env != '\0' ? env : "/var/orvanta/af";
  std::string patterns = JoinRoot("internal/?.lua") + ";" + JoinRoot("lib/?.lua") + ";" +
                         JoinRoot("zelkor/?.lua") + ";" + JoinRoot("?.lua");
  setenv("LUA_PATH", patterns.c_str(), 1);
}

const std::string& RootFolder() { return root_folder; }

std::pair<std::string, std::optional<voq::Error>> Do(const std::string& function_name, const std::string& request) {
  auto& interpreter = Shared();
  std::lock_guard lock(interpreter.mutex);
  if (interpreter.state == nullptr) {
    interpreter.state = luaL_newstate();
    if (interpreter.state == nullptr) return {"{}", voq::Error("cannot create Lua state")};
    luaL_openlibs(interpreter.state);
  }
  lua_State* state = interpreter.state;
  const int base = lua_gettop(state);

  // The index runs again on every call, so edits to it take effect at once, while modules it loads
  // with require stay cached in the interpreter.
  std::string index = JoinRoot("lib/index.lua");
  // A failed load skips the run; either failure leaves one message on the stack, which PopError
  // removes.
  if (luaL_loadfile(state, index.c_str()) != 0 || lua_pcall(state, 0, 0, 0) != 0) {
    return {"{}", voq::Error(PopError(state))};
  }
  // An unknown name pushes nil, and the protected call below then reports the failure.
  lua_getglobal(state, function_name.c_str());
  lua_pushlstring(state, request.data(), request.size());
  // Exactly one result is kept, so a function that returns nothing answers "nil".
  if (lua_pcall(state, 1, 1, 0) != 0) return {"{}", voq::Error(PopError(state))};
  std::string answer = TextForm(state, -1);
  // The answer is already copied, so the stack can return to its starting height for the next
  // call.
  lua_settop(state, base);
  return {answer, std::nullopt};
}

}  // namespace voq::corvane::af::pkg::lib
