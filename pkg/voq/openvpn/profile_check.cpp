#include "pkg/voq/openvpn/profile_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/file_descriptor.h"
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

// Why every directive outside the list below is refused. openvpn runs as root and knows some 300
// directives, more with each release: a list of the dangerous ones is never complete, so a profile
// gets only what a client's tunnel needs.
constexpr const char* kNotAClientOption = "a profile may hold only what a client's tunnel needs";
constexpr const char* kNoDeviceFiles = "a profile may not name a file of the device";
// openvpn listens where a profile names a server protocol, or no server at all.
constexpr const char* kDialsOut = "a profile dials its servers over udp or tcp and never waits for a peer";

// What an allowed directive's arguments may be. Most are addresses, names, numbers and keywords:
// nothing that openvpn opens, loads or runs.
enum class DirectiveArguments {
  kAny,
  // A file of the device, or the same content inline as <name>...</name>: inline only.
  kInlineOnly,
  // As kInlineOnly; without an argument openvpn asks for the credentials.
  kInlineOrAsk,
  // As kInlineOnly, or "none".
  kDiffieHellman,
  // The third argument is a file of credentials unless it asks for them ("auto", "auto-nct",
  // "stdin") or is empty (credentials inline in <http-proxy-user-pass>).
  kHttpProxy,
  // The third argument is a file of credentials unless it is "stdin"; there is no inline form.
  kSocksProxy,
  // A file holding the key's password; without one openvpn asks.
  kAskPass,
  // A network device's name, which the hook scripts are also handed.
  kDevice,
  // A protocol that dials out (proto's argument).
  kProtocol,
  // A server to dial: a name, a port and a protocol that dials out (remote's arguments).
  kRemote,
  // At most the level the agent runs openvpn with (its command line sets it again after the
  // profile).
  kScriptLevel,
  // A level of the range openvpn(8) gives for normal use (0 to 4): from 5 on it debugs, and at the
  // higher levels it writes the session's keys to its log, which the log route hands out.
  kVerbosity,
  // Only "setenv opt DIRECTIVE ...", openvpn's way to tolerate a directive it does not know; the
  // directive is checked as if it stood alone. Any other variable would reach the hook scripts.
  kOptionalDirective,
  // Only as a block, <connection>...</connection>, whose lines are directives again.
  kBlockOnly,
};

// The protocols of proto and remote that dial out; the others ("tcp-server" and its kin) listen.
constexpr std::string_view kDialingProtocols[] = {"udp",  "udp4",       "udp6",        "tcp",        "tcp4",
                                                  "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};

bool DialsOut(std::string_view protocol) {
  for (const std::string_view known : kDialingProtocols) {
    if (known == protocol) return true;
  }
  return false;
}

struct AllowedDirective {
  std::string_view name;
  DirectiveArguments arguments = DirectiveArguments::kAny;
  // Also given inline, as <name>...</name>.
  bool block = false;
};

// What a client profile needs, from openvpn(8) of openvpn 2.6. openvpn knows its directives in
// lower case only.
constexpr AllowedDirective kAllowed[] = {
    // The servers, how they are reached, and <connection> blocks.
    {"client"},
    {"remote", DirectiveArguments::kRemote},
    {"remote-random"},
    {"remote-random-hostname"},
    {"proto", DirectiveArguments::kProtocol},
    // openvpn runs with --nobind: port sets only the servers' port, never one that the device binds.
    {"port"},
    {"rport"},
    // A local address or port to bind (local, lport, bind), socket marks and a device to bind to
    // belong to the device's routing and firewall, not to a profile: openvpn would wait on them
    // for any peer.
    {"nobind"},
    {"float"},
    {"resolv-retry"},
    {"connect-retry"},
    {"connect-retry-max"},
    {"connect-timeout"},
    {"server-poll-timeout"},
    {"explicit-exit-notify"},
    {"http-proxy", DirectiveArguments::kHttpProxy},
    {"http-proxy-option"},
    {"http-proxy-user-pass", DirectiveArguments::kInlineOnly, true},
    {"socks-proxy", DirectiveArguments::kSocksProxy},
    {"connection", DirectiveArguments::kBlockOnly, true},
    {"allow-recursive-routing"},
    {"sndbuf"},
    {"rcvbuf"},
    {"socket-flags"},
    {"passtos"},
    {"fast-io"},
    // The device.
    {"dev", DirectiveArguments::kDevice},
    {"dev-type"},
    {"topology"},
    {"tun-mtu"},
    {"tun-mtu-extra"},
    {"tun-max-mtu"},
    {"link-mtu"},
    {"mssfix"},
    {"fragment"},
    {"mtu-disc"},
    {"max-packet-size"},
    {"txqueuelen"},
    {"lladdr"},
    {"tun-ipv6"},
    {"disable-dco"},
    {"persist-tun"},
    {"persist-key"},
    {"persist-local-ip"},
    {"persist-remote-ip"},
    {"ifconfig"},
    {"ifconfig-ipv6"},
    {"ifconfig-noexec"},
    {"ifconfig-nowarn"},
    {"user"},
    {"group"},
    {"script-security", DirectiveArguments::kScriptLevel},
    // Routes and what is pulled from the server.
    {"pull"},
    {"pull-filter"},
    {"route-nopull"},
    {"route"},
    {"route-ipv6"},
    {"route-gateway"},
    {"route-ipv6-gateway"},
    {"route-metric"},
    {"route-delay"},
    {"route-noexec"},
    {"redirect-gateway"},
    {"redirect-private"},
    {"block-ipv6"},
    {"block-outside-dns"},
    {"dhcp-option"},
    {"dns"},
    {"allow-pull-fqdn"},
    {"client-nat"},
    {"push-peer-info"},
    // TLS, with its keys and credentials inline.
    {"tls-client"},
    {"ca", DirectiveArguments::kInlineOnly, true},
    {"cert", DirectiveArguments::kInlineOnly, true},
    {"key", DirectiveArguments::kInlineOnly, true},
    {"extra-certs", DirectiveArguments::kInlineOnly, true},
    {"pkcs12", DirectiveArguments::kInlineOnly, true},
    {"tls-auth", DirectiveArguments::kInlineOnly, true},
    {"tls-crypt", DirectiveArguments::kInlineOnly, true},
    {"tls-crypt-v2", DirectiveArguments::kInlineOnly, true},
    {"secret", DirectiveArguments::kInlineOnly, true},
    {"crl-verify", DirectiveArguments::kInlineOnly, true},
    {"dh", DirectiveArguments::kDiffieHellman, true},
    {"peer-fingerprint", DirectiveArguments::kAny, true},
    {"verify-hash", DirectiveArguments::kAny, true},
    {"key-direction"},
    {"key-method"},
    {"remote-cert-tls"},
    {"remote-cert-ku"},
    {"remote-cert-eku"},
    {"ns-cert-type"},
    {"verify-x509-name"},
    {"tls-version-min"},
    {"tls-version-max"},
    {"tls-cipher"},
    {"tls-ciphersuites"},
    {"tls-groups"},
    {"ecdh-curve"},
    {"tls-cert-profile"},
    {"tls-timeout"},
    {"tls-exit"},
    {"hand-window"},
    {"tran-window"},
    {"reneg-sec"},
    {"reneg-bytes"},
    {"reneg-pkts"},
    {"auth-user-pass", DirectiveArguments::kInlineOrAsk, true},
    {"auth-nocache"},
    {"auth-retry"},
    {"auth-token"},
    {"auth-token-user"},
    {"static-challenge"},
    {"askpass", DirectiveArguments::kAskPass},
    // Ciphers.
    {"cipher"},
    {"data-ciphers"},
    {"data-ciphers-fallback"},
    {"ncp-ciphers"},
    {"ncp-disable"},
    {"auth"},
    {"replay-window"},
    {"no-replay"},
    {"mute-replay-warnings"},
    {"use-prediction-resistance"},
    {"compat-mode"},
    // Timers and keepalive.
    {"keepalive"},
    {"ping"},
    {"ping-restart"},
    {"ping-exit"},
    {"ping-timer-rem"},
    {"inactive"},
    {"session-timeout"},
    // Compression.
    {"comp-lzo"},
    {"compress"},
    {"comp-noadapt"},
    {"allow-compression"},
    // Verbosity.
    {"verb", DirectiveArguments::kVerbosity},
    {"mute"},
    // Tolerance of directives an older openvpn does not know.
    {"setenv", DirectiveArguments::kOptionalDirective},
    {"ignore-unknown-option"},
};

const AllowedDirective* FindAllowed(std::string_view name) {
  for (const auto& allowed : kAllowed) {
    if (allowed.name == name) return &allowed;
  }
  return nullptr;
}

// A network device's name as the kernel takes it (at most 15 bytes), in the characters that stay
// one word in the hook scripts, and not read as an option by the programs they hand it to.
bool ValidDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-' || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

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

Result<> NotAllowed(std::string_view name, const std::string& where) {
  return Fail(Sprintf("profile directive %q is not allowed (%s): %s", name, where, kNotAClientOption));
}

Result<> NotAllowedWith(std::string_view name, std::string_view argument, const std::string& where,
                        std::string_view why) {
  return Fail(Sprintf("profile directive %q is not allowed with %q (%s): %s", name, argument, where, why));
}

Result<> NamesFile(std::string_view name, const std::string& where, std::string_view how) {
  return Fail(Sprintf("profile directive %q names a file (%s): %s", name, where, how));
}

Result<> NamesFileInline(std::string_view name, const std::string& where) {
  return NamesFile(name, where, Sprintf("give its content inline as <%s>...</%s>", name, name));
}

Result<> CheckDeviceName(std::string_view name, std::string_view device, const std::string& where) {
  if (ValidDeviceName(device)) return {};
  return NotAllowedWith(name, device, where,
                        "a device's name is at most 15 letters, digits, '.', '_' and '-', and starts with a letter, "
                        "a digit or '_'");
}

// What the check learns beyond each directive's own rules.
struct Findings {
  // A server to dial (a remote line, at top level or in a <connection> block).
  bool remote = false;
};

// One directive with its arguments, or the opening word of an inline block (arguments none).
Result<> CheckDirective(std::string_view name, std::span<const std::string> args, bool inline_block,
                        const std::string& where, Findings& findings) {
  const AllowedDirective* allowed = FindAllowed(name);
  if (allowed == nullptr) return NotAllowed(name, where);
  if (inline_block) {
    if (!allowed->block) return NotAllowed(name, where);
    return {};
  }
  switch (allowed->arguments) {
    case DirectiveArguments::kAny:
      return {};
    case DirectiveArguments::kInlineOnly:
    case DirectiveArguments::kInlineOrAsk:
      if (!args.empty()) return NamesFileInline(name, where);
      return {};
    case DirectiveArguments::kDiffieHellman:
      if (!args.empty() && !(args.size() == 1 && args[0] == "none")) return NamesFileInline(name, where);
      return {};
    case DirectiveArguments::kHttpProxy:
      if (args.size() >= 3 && !args[2].empty() && args[2] != "auto" && args[2] != "auto-nct" && args[2] != "stdin") {
        return NamesFile(name, where,
                         "give the credentials inline as <http-proxy-user-pass>...</http-proxy-user-pass>");
      }
      return {};
    case DirectiveArguments::kSocksProxy:
      if (args.size() >= 3 && args[2] != "stdin") return NamesFile(name, where, kNoDeviceFiles);
      return {};
    case DirectiveArguments::kAskPass:
      if (!args.empty()) return NamesFile(name, where, kNoDeviceFiles);
      return {};
    case DirectiveArguments::kDevice:
      if (!args.empty()) return CheckDeviceName(name, args[0], where);
      return {};
    case DirectiveArguments::kProtocol:
      if (!args.empty() && !DialsOut(args[0])) return NotAllowedWith(name, args[0], where, kDialsOut);
      return {};
    case DirectiveArguments::kRemote:
      if (args.size() >= 3 && !DialsOut(args[2])) return NotAllowedWith(name, args[2], where, kDialsOut);
      findings.remote = true;
      return {};
    case DirectiveArguments::kScriptLevel:
      if (!args.empty() && args[0] != "0" && args[0] != "1" && args[0] != "2") {
        return NotAllowedWith(name, args[0], where, "the agent runs openvpn with level 2");
      }
      return {};
    case DirectiveArguments::kVerbosity:
      if (!args.empty() && (args[0].size() != 1 || args[0][0] < '0' || args[0][0] > '4')) {
        return NotAllowedWith(name, args[0], where, "openvpn logs at levels 0 to 4 for normal use; 5 and up debug");
      }
      return {};
    case DirectiveArguments::kOptionalDirective:
      // openvpn compares both words exactly; the directive that follows is read as one of its own.
      if (args.size() < 2 || args[0] != "opt") return NotAllowed(name, where);
      if (args[1] == name) return NotAllowed(name, where);
      return CheckDirective(args[1], args.subspan(2), false, where, findings);
    case DirectiveArguments::kBlockOnly:
      return NotAllowed(name, where);
  }
  return NotAllowed(name, where);
}

// The lines of a profile as openvpn reads them, or why openvpn would not read it as the check does.
Result<std::vector<Line>> ProfileLines(std::string_view text) {
  if (auto sized = CheckProfileSize(text.size()); !sized) return std::unexpected(sized.error());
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
  return lines;
}

// Hands every directive to `visit` the way openvpn meets it: its name (without a leading "--"), its
// arguments, whether it opens an inline block (then with no arguments), its line and whether it
// stands inside a <connection> block. A block's content is not handed on, except a connection
// block's, whose lines are directives again.
template <typename Visit>
Result<> WalkLines(std::span<const Line> lines, bool in_connection, Visit& visit) {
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
      if (auto visited = visit(name, std::span<const std::string>(*words).subspan(1), false, line, in_connection);
          !visited) {
        return visited;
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
    if (auto visited = visit(tag, std::span<const std::string>(), true, line, in_connection); !visited) return visited;
    if (tag == "connection") {
      if (auto walked = WalkLines(lines.subspan(index + 1, end - index - 1), true, visit); !walked) return walked;
    }
    index = end;
  }
  return {};
}

// A profile file's bytes, read once and only when its size allows.
Result<std::string> ReadProfileFile(const std::string& path) {
  internal::base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Fail(internal::base::PathErrorText("open", path, errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return Fail(internal::base::PathErrorText("stat", path, errno));
  if (auto sized = CheckProfileSize(static_cast<std::size_t>(status.st_size)); !sized) {
    return std::unexpected(sized.error());
  }
  // The file may grow after fstat: what is read stops one byte past the bound, so that the size
  // test sees it.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == text.size()) {
      if (text.size() > kMaxProfileSize) break;
      text.resize(std::min(text.size() * 2, kMaxProfileSize + 1));
    }
    const ssize_t n = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(internal::base::PathErrorText("read", path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (auto sized = CheckProfileSize(text.size()); !sized) return std::unexpected(sized.error());
  return text;
}

}  // namespace

Result<> CheckProfileSize(std::size_t size) {
  if (size > kMaxProfileSize) return Fail(Sprintf("profile is too large: at most %d bytes", kMaxProfileSize));
  return {};
}

Result<> CheckProfile(std::string_view text) {
  auto lines = ProfileLines(text);
  if (!lines) return std::unexpected(lines.error());
  Findings findings;
  auto check = [&findings](std::string_view name, std::span<const std::string> args, bool opens_block, const Line& line,
                           bool in_connection) {
    return CheckDirective(name, args, opens_block, Where(line, in_connection), findings);
  };
  if (auto walked = WalkLines(std::span<const Line>(*lines), false, check); !walked) return walked;
  // Without a server to dial, openvpn waits for any peer that knows the key.
  if (!findings.remote) return Fail(Sprintf("profile has no remote: %s", kDialsOut));
  return {};
}

Result<std::string> ReadCheckedProfile(const std::string& path) {
  auto text = ReadProfileFile(path);
  if (!text) return text;
  if (auto checked = CheckProfile(*text); !checked) return std::unexpected(checked.error());
  return text;
}

Result<ProfileDeviceLines> ProfileDevice(const std::string& path) {
  auto text = ReadProfileFile(path);
  if (!text) return std::unexpected(text.error());
  auto lines = ProfileLines(*text);
  if (!lines) return std::unexpected(lines.error());
  std::optional<std::string> device;
  std::optional<std::string> type;
  auto last_device = [&device, &type](std::string_view name, std::span<const std::string> args, bool opens_block,
                                      const Line& line, bool in_connection) -> Result<> {
    if (opens_block || in_connection) return {};
    // openvpn reads "setenv opt dev x" as "dev x" (it knows dev).
    if (name == "setenv" && args.size() >= 2 && args[0] == "opt") {
      name = args[1];
      args = args.subspan(2);
    }
    if (args.empty()) return {};
    if (name == "dev-type") type = args[0];
    if (name != "dev") return {};
    if (auto valid = CheckDeviceName(name, args[0], Where(line, in_connection)); !valid) return valid;
    device = args[0];
    return {};
  };
  if (auto walked = WalkLines(std::span<const Line>(*lines), false, last_device); !walked) {
    return std::unexpected(walked.error());
  }
  if (!device) return Fail("no dev found in profile");
  return ProfileDeviceLines{.dev = *device, .dev_type = type};
}

}  // namespace voq::pkg::voq::openvpn
