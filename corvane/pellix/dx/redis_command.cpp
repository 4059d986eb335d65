/*
 * Builds Redis commands in wire form through hiredis and turns scores into number text for them.
 * AppendCommand does the work, adding to a string that may already hold other commands, and
 * FormatCommand wraps it for a single one. Both number forms share one shortest-digits helper.
 */
#include "corvane/pellix/dx/redis_command.h"

#include <hiredis/hiredis.h>

#include <array>
#include <charconv>
#include <new>
#include <stdexcept>
#include <vector>

namespace voq::corvane::pellix::dx {
namespace {

std::string ShortestText(double value, std::chars_format format) {
  // Fixed notation of a tiny double is long: 5e-324 has 323 zeros after the point, which still
  // fits in 400.
  std::array<char, 400> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  if (error != std::errc()) return {};
  return std::string(buffer.data(), end);
}

}  // namespace

void AppendCommand(std::string& out, std::initializer_list<std::string_view> argv) {
  std::array<const char*, 16> args{};
  std::array<std::size_t, 16> lengths{};
  std::size_t count = 0;
  // Tested before the loop, which fills the fixed arrays without a bound of its own: 16 arguments
  // fit, 17 throw.
  if (argv.size() > args.size()) throw std::length_error("a redis command of too many arguments");
  for (const auto arg : argv) {
    args[count] = arg.data();
    lengths[count] = arg.size();
    ++count;
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(count), args.data(), lengths.data());
  if (length < 0 || formatted == nullptr) throw std::bad_alloc();
  // Appended by length, because a binary argument may hold zero bytes.
  out.append(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
}

std::string FormatCommand(std::initializer_list<std::string_view> argv) {
  std::string out;
  AppendCommand(out, argv);
  return out;
}

std::string ScoreText(double score) {
  return ShortestText(score, std::chars_format::fixed);
}

std::string ExponentText(double score) {
  std::string text = ShortestText(score, std::chars_format::scientific);
  for (auto& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

}  // namespace voq::corvane::pellix::dx
