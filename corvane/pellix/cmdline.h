#pragma once
// One command-line run of the tag hub's commands `sub` and `pub`: its own tag client, made and
// deleted within the run.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/pellix/core/context.h"
#include "internal/errors/error.h"
#include "vartek/value.h"

namespace voq::corvane::pellix {

struct SubFlags {
  bool all = false;
  std::string prvd = "+";
  std::string src = "+";
  std::string tag = "+";
};

struct PubFlags {
  std::string tag;
  std::string data;
  std::string type = "string";
};

// A converted `pub` value: none, a signed or unsigned integer, a 32- or 64-bit float, a text or bytes.
using PubValue =
    std::variant<std::monostate, std::int64_t, std::uint64_t, float, double, std::string, std::vector<std::uint8_t>>;

// The type code of a `pub` type name ("int" and "uint" stand for the 64-bit types); names match
// exactly, in lower case.
[[nodiscard]] std::optional<std::uint16_t> PubTypeCode(std::string_view name);

// The data of `pub` as the type code reads it. Bytes are hexadecimal text; on a decoding error the
// bytes decoded so far come back beside the error.
struct Converted {
  PubValue value;
  std::optional<Error> error;
};
[[nodiscard]] Converted convPubTagValue(std::string_view text, std::uint16_t valType);

class Cmdline {
 public:
  explicit Cmdline(core::Context& ctx, std::FILE* out = stdout) : ctx_(ctx), out_(out) {}

  // Prints every change of the flags' topic until SIGINT or SIGTERM.
  void dxSubscribe(const SubFlags& flags);
  // Publishes the flags' value once.
  void dxPublish(const PubFlags& flags);
  // One change as a line "provider/source/tag, value, ts: time stamp".
  void printSubscribTag(const std::string& prv, const std::string& src, const std::string& tag,
                        const vartek::Value& val, std::uint16_t valType, std::uint64_t ts);

 private:
  void Print(std::string_view text);

  core::Context& ctx_;
  std::FILE* out_;
};

}  // namespace voq::corvane::pellix
