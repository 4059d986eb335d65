#pragma once
// What the daemon and its jq helper say to each other over their socket. Each message is one
// frame: a 32-bit length, then the body: a 32-bit kind or code and length-prefixed texts. Both
// sides are the same binary, so lengths are in the machine's own byte order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voq::internal::jq::wire {

enum class RequestKind : std::uint32_t {
  kCompile = 1,  // compile only: the program's compile error, if any
  kRun = 2,      // compile when not cached, then run over the input
};

// Environments are "NAME=value" texts, each ended by a NUL.
struct Request {
  RequestKind Kind = RequestKind::kRun;
  // The environment that $ENV binds at compile time, and the one `env` reads while running.
  std::string CompileEnv;
  std::string RunEnv;
  std::string Program;
  std::string Input;
};

enum class ReplyCode : std::uint32_t {
  kOutput = 0,          // Text; no error
  kError = 1,           // Text before the error, and the error
  kCompileError = 2,    // the compiler's message
  kOutputTooLarge = 3,  // the output passed the helper's output bound
};

struct Reply {
  ReplyCode Code = ReplyCode::kOutput;
  std::string Text;
  std::string Error;
};

// What names one compiled program: its text and the environment it was compiled in.
[[nodiscard]] std::string ProgramKey(const Request& request);

// The size of a frame's length field.
inline constexpr std::size_t kLengthSize = sizeof(std::uint32_t);

// Whole frames, length included.
[[nodiscard]] std::string Frame(const Request& request);
[[nodiscard]] std::string Frame(const Reply& reply);

// Reads a frame's length field (kLengthSize bytes).
[[nodiscard]] std::uint32_t FrameLength(const char* field);

// A frame's body (after its length); nothing when it is not well formed.
[[nodiscard]] std::optional<Request> ParseRequest(std::string_view body);
[[nodiscard]] std::optional<Reply> ParseReply(std::string_view body);

}  // namespace voq::internal::jq::wire
