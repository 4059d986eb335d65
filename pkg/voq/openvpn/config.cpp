/*
 * Turns the VPN record into JSON and back, and finds a usable settings text through a chain of
 * fallback files. EncodeConfig drives Writer one member at a time, while DecodeConfig looks
 * members up by name and fills a scratch record that replaces the caller's only at the end.
 * LoadPkgConfig tries the main file, the backup and the factory copy in turn, and writes the
 * defaults when none will do. Its test of a text is isJSON, which looks at the outer shape alone,
 * so a loaded text can still fail in DecodeConfig.
 */
#include "pkg/voq/openvpn/config.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>

#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"
#include "internal/web/web.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/openvpn/process.h"

namespace voq::pkg::voq::openvpn {
namespace {

using corvane::pkg::share::utils::DecodeJSON;
using corvane::pkg::share::utils::KindName;
using internal::gofmt::JSONQuote;
using internal::gofmt::Sprintf;
using json = nlohmann::json;

constexpr auto kFileMode = std::filesystem::perms(0644);
// Go's own spelling of the type, space included, so that isJSON's errors read like those of Go's
// decoder.
constexpr const char* kMapType = "map[string]interface {}";

// Writes one value member after the other, compact or indented by tabs.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}
  void Open() {
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  void Close() {
    --depth_;
    // first_ is still true when nothing was written since Open, so an empty object stays "{}" even
    // in indented form.
    if (!first_) Break();
    out_ += '}';
    // The closed object was itself a value, so the next key of the enclosing object needs a comma.
    first_ = false;
  }
  // A value must follow: first_ stays true until one is written, and a second Key straight after
  // this one would get no comma.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    Break();
    out_ += JSONQuote(key);
    out_ += indent_ ? ": " : ":";
    first_ = true;
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    out_ += JSONQuote(value);
    first_ = false;
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    first_ = false;
  }
  std::string Finish() { return std::move(out_); }

 private:
  void Break() {
    if (!indent_) return;
    out_ += '\n';
    // The record's own keys are at depth 1 and get one tab, those inside "network" two. Close
    // lowers the depth before it breaks the line, which puts the brace under the key that opened
    // the object.
    out_.append(static_cast<std::size_t>(depth_), '\t');
  }
  bool indent_;
  int depth_ = 0;
  bool first_ = true;
  std::string out_;
};

// The member for a field: the exact key, else the last member whose key folds to it.
const json* Member(const json& object, std::string_view key) {
  // An exact key wins even when its value is null; a folded key beside it is then not looked at.
  if (const auto exact = object.find(std::string(key)); exact != object.end()) return &*exact;
  const json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    // No break here, so the last match wins. nlohmann::json iterates in sorted key order, not
    // document order: of "Type" and "TYPE", "Type" comes later and is taken wherever it stands in
    // the text.
    if (internal::web::EqualFold(name, key)) found = &value;
  }
  return found;
}

Error Mismatch(const json& value, std::string_view field, std::string_view type) {
  return Error(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", KindName(value), field, type));
}

Result<> DecodeText(const json& object, std::string_view key, std::string_view field, std::string& out) {
  const json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return std::unexpected(Mismatch(*member, field, "string"));
  out = member->get<std::string>();
  return {};
}

Result<> DecodeBool(const json& object, std::string_view key, std::string_view field, bool& out) {
  const json* member = Member(object, key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_boolean()) return std::unexpected(Mismatch(*member, field, "bool"));
  out = member->get<bool>();
  return {};
}

// Fields are written as they decode, so an error at "netmask" leaves the two addresses before it
// already changed. DecodeConfig passes its scratch record, which hides that from its caller.
Result<> DecodeNetwork(const json& object, OvpnNetwork& network) {
  const json* member = Member(object, "network");
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_object()) return std::unexpected(Mismatch(*member, "OvpnConfig.network", "openvpn.OvpnNetwork"));
  const struct {
    const char* key;
    const char* field;
    std::string* out;
  } texts[] = {{"remoteIp", "OvpnConfig.network.remoteIp", &network.RemoteIP},
               {"localIp", "OvpnConfig.network.localIp", &network.LocalIP},
               {"netmask", "OvpnConfig.network.netmask", &network.Netmask},
               {"gateway", "OvpnConfig.network.gateway", &network.Gateway}};
  for (const auto& text : texts) {
    if (auto decoded = DecodeText(*member, text.key, text.field, *text.out); !decoded) return decoded;
  }
  return {};
}

std::string ErrorText(const std::optional<Error>& error) {
  return error ? error->message() : std::string("<nil>");
}

// The standard logger that the settings functions print through: "[name] " and the UTC date,
// time and source line before every line, on standard output.
void PkgPrint(std::string_view name, std::string_view message,
              std::source_location where = std::source_location::current()) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct; gmtime would share one static buffer between threads.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &utc);
  std::string file = where.file_name();
  // Keeps what follows the last slash: "pkg/voq/openvpn/config.cpp" becomes "config.cpp".
  if (const auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
  std::string line = Sprintf("[%s] %s %s:%d: %s", name, stamp, file, where.line(), message);
  // PrintLine adds its own line feed, so one at the end of the message would show as an empty
  // line.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  PrintLine(line);
}

// Sets at most one of the two errors, by the step that failed, and clears neither on success; a
// caller that reuses them must reset them first.
Result<std::string> ReadValid(const std::string& path, std::optional<Error>& read_error,
                              std::optional<Error>& valid_error) {
  auto text = conf::ReadFile(path);
  if (!text) {
    read_error = text.error();
    return std::unexpected(text.error());
  }
  if (auto valid = isJSON(*text); !valid) {
    valid_error = valid.error();
    return std::unexpected(valid.error());
  }
  return text;
}

void Copy(const std::string& from, const std::string& to) {
  (void)DoCmd("", "cp " + from + " " + to, false);
}

}  // namespace

// The line and its line feed go out in one write under a lock shared by all callers, so lines from
// several threads don't mix. The flush matters when standard output is a pipe or file, where the
// text would otherwise wait in the buffer.
void PrintLine(std::string_view line) {
  static std::mutex mutex;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The order of the calls is the order of the members in the file. A new field needs a line here
// and one in DecodeConfig, or it is lost between saving and loading.
std::string EncodeConfig(const OvpnConfig& config, bool indent) {
  Writer out(indent);
  out.Open();
  out.Text("type", config.Type);
  out.Text("version", config.Version);
  out.Bool("enable", config.Enable);
  out.Bool("connected", config.Connected);
  out.Text("status", config.Status);
  out.Bool("ready", config.Ready);
  out.Text("profile", config.Profile);
  // This key's value is the object that the next Open starts.
  out.Key("network");
  out.Open();
  out.Text("remoteIp", config.Nwk.RemoteIP);
  out.Text("localIp", config.Nwk.LocalIP);
  out.Text("netmask", config.Nwk.Netmask);
  out.Text("gateway", config.Nwk.Gateway);
  out.Close();
  out.Close();
  return out.Finish();
}

Result<> DecodeConfig(std::string_view text, OvpnConfig& config) {
  auto document = DecodeJSON(text);
  if (!document) return std::unexpected(document.error());
  if (document->is_null()) return {};
  if (!document->is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type openvpn.OvpnConfig", KindName(*document)));
  }
  // Starts from the caller's values, so members absent from the text keep them.
  OvpnConfig decoded = config;
  const json& object = *document;
  Result<> result;
  // Each step runs only if those before it succeeded, so the error returned is the first in this
  // order, not in the order of the text.
  result = DecodeText(object, "type", "OvpnConfig.type", decoded.Type);
  if (result) result = DecodeText(object, "version", "OvpnConfig.version", decoded.Version);
  if (result) result = DecodeBool(object, "enable", "OvpnConfig.enable", decoded.Enable);
  if (result) result = DecodeBool(object, "connected", "OvpnConfig.connected", decoded.Connected);
  if (result) result = DecodeText(object, "status", "OvpnConfig.status", decoded.Status);
  if (result) result = DecodeBool(object, "ready", "OvpnConfig.ready", decoded.Ready);
  if (result) result = DecodeText(object, "profile", "OvpnConfig.profile", decoded.Profile);
  if (result) result = DecodeNetwork(object, decoded.Nwk);
  if (!result) return result;
  config = std::move(decoded);
  return {};
}

// An array passes here but not in DecodeConfig, which takes only an object or null. [{}, null] and
// [] are accepted; [{}, 3] fails at the 3.
Result<> isJSON(std::string_view text) {
  auto document = DecodeJSON(text);
  if (!document) return std::unexpected(document.error());
  if (document->is_array()) {
    for (const json& element : *document) {
      if (!element.is_object() && !element.is_null()) {
        return Fail(Sprintf("json: cannot unmarshal %s into Go value of type %s", KindName(element), kMapType));
      }
    }
    return {};
  }
  if (document->is_object() || document->is_null()) return {};
  return Fail(Sprintf("json: cannot unmarshal %s into Go value of type %s", KindName(*document), kMapType));
}

std::pair<std::string, std::string> LoadPkgConfig(std::string_view name, const std::string& path,
                                                  const OvpnConfig& defaults) {
  std::optional<Error> read_error, valid_error;
  if (auto text = ReadValid(path, read_error, valid_error)) return {std::move(*text), "main config"};
  PkgPrint(name,
           Sprintf("main config load error: %s,%s, try load backup\n", ErrorText(read_error), ErrorText(valid_error)));

  const std::string backup = path + ".backup";
  // Without the reset, the main file's error would be printed again as the backup's.
  read_error.reset();
  valid_error.reset();
  if (auto text = ReadValid(backup, read_error, valid_error)) {
    Copy(backup, path);
    return {std::move(*text), "backup config"};
  }
  PkgPrint(name, Sprintf("backup config load error: %s,%s, try load factory\n", ErrorText(read_error),
                         ErrorText(valid_error)));

  const std::string factory = path + ".factory";
  read_error.reset();
  valid_error.reset();
  if (auto text = ReadValid(factory, read_error, valid_error)) {
    Copy(factory, path);
    return {std::move(*text), "factory config"};
  }

  std::string text = EncodeConfig(defaults, true);
  if (text.empty()) return {"", "incorrect config"};
  // The defaults become the factory file first and reach the main file as a copy of it. If this
  // write fails, the main file isn't touched and the error's text takes the place of the source
  // word.
  if (auto written = conf::WriteFileAtomic(factory, text, kFileMode); !written) return {"", written.error().message()};
  Copy(factory, path);
  return {std::move(text), ""};
}

Result<> SavePkgConfig(std::string_view, const std::string& path, std::string_view text) {
  const std::string backup = path + ".backup";
  if (auto written = conf::WriteFileAtomic(path, text, kFileMode); !written) {
    Copy(backup, path);
    PrintLine("update main config failed");
    return written;
  }
  // The backup is refreshed only after the main file was written. Done earlier, it would replace
  // the last saved text that the failure branch above copies back.
  Copy(path, backup);
  return {};
}

}  // namespace voq::pkg::voq::openvpn
