/*
 * Packs requests and replies into frames and parses them back. A frame is the body's length, then
 * a kind or code, then each text behind its own length. Numbers are copied in the machine's own
 * byte order, so both ends must share it. The parsers take the body without the leading length,
 * which FrameLength reads.
 */
#include "internal/jq/wire.h"

#include <cstring>
#include <initializer_list>

namespace voq::internal::jq::wire {
namespace {

void AppendNumber(std::string& out, std::uint32_t value) {
  char field[kLengthSize];
  std::memcpy(field, &value, kLengthSize);
  out.append(field, kLengthSize);
}

std::string FrameOf(std::uint32_t kind, std::initializer_list<std::string_view> texts) {
  std::size_t size = 2 * kLengthSize;
  for (const auto text : texts) size += kLengthSize + text.size();
  std::string out;
  out.reserve(size);
  // The length leaves out its own field: for the texts "[2]" and "" the frame is 4 * kLengthSize +
  // 3 bytes and the number written is 3 * kLengthSize + 3.
  AppendNumber(out, static_cast<std::uint32_t>(size - kLengthSize));
  AppendNumber(out, kind);
  for (const auto text : texts) {
    AppendNumber(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
  }
  return out;
}

// Reads the body's fields in order; any shortfall makes the whole body invalid.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  bool Number(std::uint32_t& value) {
    if (rest_.size() < kLengthSize) return false;
    value = FrameLength(rest_.data());
    rest_.remove_prefix(kLengthSize);
    return true;
  }
  bool Text(std::string& value) {
    std::uint32_t size = 0;
    // Checked first because substr would quietly shorten the text and remove_prefix may not pass
    // the end.
    if (!Number(size) || rest_.size() < size) return false;
    value.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  [[nodiscard]] bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string Frame(const Request& request) {
  return FrameOf(static_cast<std::uint32_t>(request.Kind),
                 {request.CompileEnv, request.RunEnv, request.Program, request.Input});
}

std::string Frame(const Reply& reply) {
  return FrameOf(static_cast<std::uint32_t>(reply.Code), {reply.Text, reply.Error});
}

std::string ProgramKey(const Request& request) {
  // The length keeps the two parts apart: "a" with "bc" gives "1|abc", "ab" with "c" gives
  // "2|abc".
  std::string key = std::to_string(request.CompileEnv.size());
  key += '|';
  key += request.CompileEnv;
  key += request.Program;
  return key;
}

std::uint32_t FrameLength(const char* field) {
  std::uint32_t value = 0;
  // Copied rather than cast, as the field may be unaligned; it must hold kLengthSize bytes.
  std::memcpy(&value, field, kLengthSize);
  return value;
}

std::optional<Request> ParseRequest(std::string_view body) {
  Reader reader(body);
  std::uint32_t kind = 0;
  Request request;
  // The order must match Frame's, and leftover bytes are refused too.
  if (!reader.Number(kind) || !reader.Text(request.CompileEnv) || !reader.Text(request.RunEnv) ||
      !reader.Text(request.Program) || !reader.Text(request.Input) || !reader.AtEnd()) {
    return std::nullopt;
  }
  if (kind != static_cast<std::uint32_t>(RequestKind::kCompile) && kind != static_cast<std::uint32_t>(RequestKind::kRun)) {
    return std::nullopt;
  }
  request.Kind = static_cast<RequestKind>(kind);
  return request;
}

std::optional<Reply> ParseReply(std::string_view body) {
  Reader reader(body);
  std::uint32_t code = 0;
  Reply reply;
  if (!reader.Number(code) || !reader.Text(reply.Text) || !reader.Text(reply.Error) || !reader.AtEnd()) {
    return std::nullopt;
  }
  // This bound relies on kOutputTooLarge being the highest code.
  if (code > static_cast<std::uint32_t>(ReplyCode::kOutputTooLarge)) return std::nullopt;
  reply.Code = static_cast<ReplyCode>(code);
  return reply;
}

}  // namespace voq::internal::jq::wire
