#include "pkg/voq/openvpn/profile_check.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::pkg::voq::openvpn {
namespace {

using internal::gofmt::Sprintf;

// openvpn reads a configuration line into 256 bytes, line feed and terminator included, and goes
// on with the rest of a longer line as if it were a line of its own; inside an inline block it
// does so silently. A longer line could hide a directive (or a block's end) from any reader that
// does not split the same way, so none is taken.
constexpr std::size_t kMaxLine = 254;

constexpr const char* kRunsCode = "it runs a program or loads code as root";
constexpr const char* kNamesFile = "it names a file or folder of the device to read or write";
constexpr const char* kSetsEnvironment = "it sets the environment of the programs openvpn runs";
constexpr const char* kAgentsOwn = "the agent sets it on openvpn's command line";

struct Refusal {
  std::string_view directive;
  const char* why;
};

// From openvpn(8): every directive that runs or loads code, that reads or writes a file or folder
// it names and has no inline form, or that takes over what the agent itself sets.
constexpr Refusal kRefused[] = {
    // Programs, hooks and libraries.
    {"plugin", kRunsCode},
    {"up", kRunsCode},
    {"down", kRunsCode},
    {"route-up", kRunsCode},
    {"route-pre-down", kRunsCode},
    {"ipchange", kRunsCode},
    {"tls-verify", kRunsCode},
    {"tls-crypt-v2-verify", kRunsCode},
    {"client-connect", kRunsCode},
    {"client-disconnect", kRunsCode},
    {"client-crresponse", kRunsCode},
    {"learn-address", kRunsCode},
    {"auth-user-pass-verify", kRunsCode},
    {"iproute", kRunsCode},
    {"dns-updown", kRunsCode},
    {"providers", kRunsCode},
    {"engine", kRunsCode},
    {"pkcs11-providers", kRunsCode},
    // "setenv" also hides any other directive behind "setenv opt".
    {"setenv", kSetsEnvironment},
    // Files and folders.
    {"config", kNamesFile},
    {"cd", kNamesFile},
    {"chroot", kNamesFile},
    {"status", kNamesFile},
    {"tmp-dir", kNamesFile},
    {"capath", kNamesFile},
    {"dev-node", kNamesFile},
    {"client-config-dir", kNamesFile},
    {"ifconfig-pool-persist", kNamesFile},
    {"replay-persist", kNamesFile},
    {"tls-export-cert", kNamesFile},
    {"genkey", kNamesFile},
    // What the agent runs openvpn with.
    {"script-security", kAgentsOwn},
    {"daemon", kAgentsOwn},
    {"inetd", kAgentsOwn},
    {"log", kAgentsOwn},
    {"log-append", kAgentsOwn},
    {"syslog", kAgentsOwn},
    {"writepid", kAgentsOwn},
};

// Directives that read a file they name, or take the same content inline (<ca>...</ca>).
constexpr std::string_view kFileOrInline[] = {
    "ca",
    "cert",
    "key",
    "dh",
    "extra-certs",
    "pkcs12",
    "secret",
    "tls-auth",
    "tls-crypt",
    "tls-crypt-v2",
    "crl-verify",
    "auth-user-pass",
    "askpass",
    "http-proxy-user-pass",
    "auth-gen-token-secret",
};

bool IsSpace(char c) {
  return internal::base::kSpace.find(c) != std::string_view::npos;
}

// The words of one line as openvpn splits them: white space between words, "..." with backslash
// escapes, '...' as written, a backslash before a blank, '"' or '\' outside single quotes, and '#'
// or ';' at the start of a word for a comment. None when openvpn refuses the line.
std::optional<std::vector<std::string>> Words(std::string_view line) {
  enum class State { kBetween, kPlain, kDoubleQuoted, kSingleQuoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  bool escaped = false;
  for (std::size_t at = 0; at <= line.size(); ++at) {
    // The end of the line reads as a blank, as openvpn's terminating NUL does.
    const char c = at < line.size() ? line[at] : ' ';
    if (!escaped && c == '\\' && state != State::kSingleQuoted) {
      escaped = true;
      continue;
    }
    std::optional<char> kept;
    bool ended = false;
    switch (state) {
      case State::kBetween:
        if (IsSpace(c)) break;
        if (c == '#' || c == ';') return words;
        if (!escaped && c == '"') {
          state = State::kDoubleQuoted;
        } else if (!escaped && c == '\'') {
          state = State::kSingleQuoted;
        } else {
          kept = c;
          state = State::kPlain;
        }
        break;
      case State::kPlain:
        if (!escaped && IsSpace(c)) {
          ended = true;
        } else {
          kept = c;
        }
        break;
      case State::kDoubleQuoted:
        if (!escaped && c == '"') {
          ended = true;
        } else {
          kept = c;
        }
        break;
      case State::kSingleQuoted:
        if (c == '\'') {
          ended = true;
        } else {
          kept = c;
        }
        break;
    }
    if (ended) {
      words.push_back(std::move(word));
      word.clear();
      state = State::kBetween;
    }
    if (escaped && kept && !(*kept == '\\' || *kept == '"' || IsSpace(*kept))) return std::nullopt;
    escaped = false;
    if (kept) word.push_back(*kept);
  }
  if (state != State::kBetween) return std::nullopt;
  return words;
}

std::string_view Unindented(std::string_view text) {
  const std::size_t first = text.find_first_not_of(internal::base::kSpace);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

struct Line {
  std::string_view text;
  std::size_t number;
};

std::string Where(const Line& line, bool in_connection) {
  return in_connection ? Sprintf("line %d, inside <connection>", line.number) : Sprintf("line %d", line.number);
}

// One directive with its arguments, or the opening word of an inline block (arguments none).
// openvpn knows its directives in lower case only; any case is refused here all the same.
Result<> CheckDirective(std::string_view name, std::span<const std::string> args, bool inline_block,
                        const std::string& where) {
  using internal::base::EqualFold;
  for (const auto& refused : kRefused) {
    if (EqualFold(name, refused.directive)) {
      return Fail(Sprintf("profile directive %q is not allowed (%s): %s", refused.directive, where, refused.why));
    }
  }
  if (internal::base::StartsWithNoCase(name, "management")) {
    return Fail(Sprintf("profile directive %q is not allowed (%s): %s", name, where, kAgentsOwn));
  }
  if (inline_block) return {};
  for (const std::string_view directive : kFileOrInline) {
    if (!EqualFold(name, directive)) continue;
    // Without a file these ask openvpn's management or console, and "dh none" names none.
    if (args.empty() && (directive == "auth-user-pass" || directive == "askpass")) return {};
    if (directive == "dh" && args.size() == 1 && args[0] == "none") return {};
    return Fail(Sprintf("profile directive %q names a file (%s): give its content inline as <%s>...</%s>", directive,
                        where, directive, directive));
  }
  // The third argument is a file of credentials unless it asks for them.
  if (EqualFold(name, "http-proxy") && args.size() >= 3 && args[2] != "auto" && args[2] != "auto-nct" &&
      args[2] != "stdin") {
    return Fail(
        Sprintf("profile directive %q names a file (%s): give the credentials inline as "
                "<http-proxy-user-pass>...</http-proxy-user-pass>",
                "http-proxy", where));
  }
  // The third argument is a folder that openvpn writes.
  if (EqualFold(name, "port-share") && args.size() >= 3) {
    return Fail(Sprintf("profile directive %q is not allowed with a folder (%s): %s", "port-share", where, kNamesFile));
  }
  return {};
}

Result<> CheckLines(std::span<const Line> lines, bool in_connection) {
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const Line& line = lines[index];
    auto words = Words(line.text);
    if (!words) {
      return Fail(Sprintf("profile line %d cannot be read: check its quotes and backslashes", line.number));
    }
    if (words->empty()) continue;
    std::string name = (*words)[0];
    if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
    const bool opens_block = words->size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>';
    if (!opens_block) {
      if (auto checked = CheckDirective(name, std::span(*words).subspan(1), false, Where(line, in_connection));
          !checked) {
        return checked;
      }
      continue;
    }
    // openvpn takes everything up to the first line that starts, after white space, with the
    // closing tag as the block's content.
    const std::string tag = name.substr(1, name.size() - 2);
    const std::string closing = "</" + tag + ">";
    std::size_t end = index + 1;
    while (end < lines.size() && !Unindented(lines[end].text).starts_with(closing)) ++end;
    if (end == lines.size()) {
      return Fail(Sprintf("profile block <%s> (%s) has no closing %s", tag, Where(line, in_connection), closing));
    }
    if (auto checked = CheckDirective(tag, {}, true, Where(line, in_connection)); !checked) return checked;
    // The content of a connection block is directives again; any other block's is data.
    if (internal::base::EqualFold(tag, "connection")) {
      if (auto checked = CheckLines(lines.subspan(index + 1, end - index - 1), true); !checked) return checked;
    }
    index = end;
  }
  return {};
}

}  // namespace

Result<> CheckProfileSize(std::size_t size) {
  if (size > kMaxProfileSize) return Fail(Sprintf("profile is too large: at most %d bytes", kMaxProfileSize));
  return {};
}

Result<> CheckProfile(std::string_view text) {
  if (auto sized = CheckProfileSize(text.size()); !sized) return sized;
  if (text.find('\0') != std::string_view::npos) return Fail("profile holds a NUL byte: it is no text");
  // openvpn skips a byte-order mark at the start of the file.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    ++number;
    if (line.size() > kMaxLine) {
      return Fail(Sprintf("profile line %d is longer than %d characters", number, kMaxLine));
    }
    lines.push_back({line, number});
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return CheckLines(lines, false);
}

}  // namespace voq::pkg::voq::openvpn
