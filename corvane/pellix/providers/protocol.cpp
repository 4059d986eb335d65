// clang-format off
// First: this header names voq::internal::task as voq::internal::task, which a declaration of
// voq::corvane::internal made before it would hide.
#include "corvane/pkg/share/utils/transfer.h"
// clang-format on
#include "corvane/pellix/providers/protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/helper/request.h"
#include "corvane/pellix/model/json_object.h"
#include "corvane/pellix/model/validation.h"
#include "internal/base/file.h"
#include "internal/gofmt/gofmt.h"
#include "internal/util/path_escape.h"
#include "internal/web/web.h"

namespace voq::corvane::pellix::providers {
namespace {

using model::JsonValue;
using voq::internal::gofmt::Sprintf;

constexpr std::string_view kPreservedProvider = "system";

// Gives type errors the wording of Go's JSON decoder. With key "providers", found "number" and
// type "[]string" the text reads: json: cannot unmarshal number into Go struct field
// ProtocolRegistration.providers of type []string.
Error Mismatch(std::string_view key, std::string_view found, std::string_view type) {
  return Error(
      Sprintf("json: cannot unmarshal %s into Go struct field ProtocolRegistration.%s of type %s", found, key, type));
}

// "a b c" as Go prints a list of texts inside a record.
std::string JoinBlank(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Writes the record with its field names. Methods is a std::map, so its pairs come out sorted by
// name and equal registrations give equal text, for example Methods:map[direct-read:r tag-list:t].
std::string FormatRegistration(const ProtocolRegistration& registration) {
  std::string methods;
  for (const auto& [name, path] : registration.Methods) {
    if (!methods.empty()) methods += ' ';
    methods += name + ":" + path;
  }
  return "{ProtocolName:" + registration.ProtocolName + " DomainName:" + registration.DomainName + " Providers:[" +
         JoinBlank(registration.Providers) + "] Methods:map[" + methods + "]}";
}

// True when a segment of the text, read as a URL path, is a dot segment.
bool HasDotSegment(std::string_view text) {
  // Decoding comes before splitting, so an escaped dot segment is seen too: "a/%2e%2e/b" becomes
  // "a/../b". A text that can't be decoded is examined as it stands.
  const std::string decoded = voq::internal::web::PathUnescape(text).value_or(std::string(text));
  std::string_view rest = decoded;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The test runs before the end check so that the last segment, which has no slash after it, is
    // examined as well: "a/.." gives "a", then "..". Empty segments, as in "a//b", pass.
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// The files below a folder in lexical order within each folder, subfolders included; entries
// that cannot be examined are skipped.
void Walk(const std::filesystem::path& folder, std::vector<std::string>& files) {
  std::error_code failed;
  std::vector<std::filesystem::path> entries;
  // The error_code overloads keep a folder that can't be opened or read from throwing. The loop
  // then ends and the entries gathered so far are still used.
  for (std::filesystem::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
    entries.push_back(it->path());
  }
  // The directory iterator gives no particular order. Sorting here makes the load order, and so
  // the order of ProtocolList, the same on each start.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& entry : entries) {
    std::error_code statFailed;
    // symlink_status doesn't follow links, so a link to a folder is listed like a file instead of
    // being entered, and a link pointing back up the tree can't make the recursion endless.
    const auto status = std::filesystem::symlink_status(entry, statFailed);
    if (statFailed) continue;
    if (std::filesystem::is_directory(status)) {
      Walk(entry, files);
    } else {
      files.push_back(entry.string());
    }
  }
}

}  // namespace

Result<> DecodeProtocolRegistration(const JsonValue& json, ProtocolRegistration& registration) {
  if (auto shape = model::ExpectObject(json, "providers.ProtocolRegistration"); !shape) return shape;
  // A value that passes the shape check without being an object leaves the registration as it was
  // and counts as success.
  if (!json.is_object()) return {};
  const model::ObjectReader reader(json, "ProtocolRegistration");
  if (auto read = reader.Text("protocolName", registration.ProtocolName); !read) return read;
  if (auto read = reader.Text("domainName", registration.DomainName); !read) return read;
  // A member that is missing or null leaves the field unchanged; another kind than an array is an
  // error.
  if (const JsonValue* providers = reader.Find("providers"); providers != nullptr && !providers->is_null()) {
    if (!providers->is_array()) return std::unexpected(Mismatch("providers", providers->kind_name(), "[]string"));
    // Providers given in the document replace the earlier list, whereas methods further down are
    // merged into the map already there.
    registration.Providers.clear();
    for (const auto& element : providers->array()) {
      // A null element becomes an empty text, so the later elements keep their positions.
      if (element.is_null()) {
        registration.Providers.emplace_back();
      } else if (!element.is_string()) {
        return std::unexpected(Mismatch("providers", element.kind_name(), "string"));
      } else {
        registration.Providers.push_back(element.string());
      }
    }
  }
  if (const JsonValue* methods = reader.Find("methods"); methods != nullptr && !methods->is_null()) {
    if (!methods->is_object()) {
      return std::unexpected(Mismatch("methods", methods->kind_name(), "map[string]string"));
    }
    for (const auto& [name, path] : methods->object()) {
      if (path.is_null()) {
        // The subscript alone creates the entry with an empty path if the name is new, and keeps
        // the path of a name already present. GetProtocolMethod's callers take an empty path to
        // mean that the method isn't offered.
        registration.Methods[name];
      } else if (!path.is_string()) {
        return std::unexpected(Mismatch("methods", path.kind_name(), "string"));
      } else {
        registration.Methods[name] = path.string();
      }
    }
  }
  return {};
}

Result<> Validate(const ProtocolRegistration& registration) {
  model::Validation check("ProtocolRegistration");
  const auto& name = registration.ProtocolName;
  check.Field("ProtocolName").Required(!name.empty()).Length(name, 1, SIZE_MAX).PrintableASCII(name).TagName(name);
  const auto& domain = registration.DomainName;
  // The domain later becomes the middle of a request URL. A "?" or "#" in it would end the path
  // there, and the method path appended after it would land in the query or fragment.
  check.Field("DomainName")
      .Required(!domain.empty())
      .Length(domain, 1, SIZE_MAX)
      .PrintableASCII(domain)
      .Check("excludesall", domain.find_first_of("\t!@#?") == std::string::npos);
  check.Field("Providers").Required(!registration.Providers.empty()).Check("min", !registration.Providers.empty());
  // The index goes into the field name so that a message can point to the entry at fault, such as
  // Providers[2] for the third one.
  for (std::size_t i = 0; i < registration.Providers.size(); ++i) {
    const auto& provider = registration.Providers[i];
    check.Field(Sprintf("Providers[%d]", i)).Length(provider, 1, SIZE_MAX).PrintableASCII(provider).TagName(provider);
  }
  return check.Outcome();
}

// The request address is made by plain joining of domain, "/" and method path, so each of them is
// checked on its own. Methods are visited in name order, and the first one with a dot segment is
// the one reported.
Result<> CheckPathSegments(const ProtocolRegistration& registration) {
  if (HasDotSegment(registration.DomainName)) {
    return Fail(Sprintf("invalid domain name (%s): dot segments are not allowed", registration.DomainName));
  }
  for (const auto& [name, path] : registration.Methods) {
    if (HasDotSegment(path))
      return Fail(Sprintf("invalid path of method %s (%s): dot segments are not allowed", name, path));
  }
  return {};
}

// The list shows the order of registration and the map the order of names, so the two can differ.
// Nothing is locked here: ProtocolCtrl calls it while holding its mutex.
std::string FormatProtocols(const Protocols& protocols) {
  std::string sources;
  for (const auto& [name, registration] : protocols.SourceList) {
    if (!sources.empty()) sources += ' ';
    sources += name + ":" + FormatRegistration(registration);
  }
  return "{ProtocolList:[" + JoinBlank(protocols.ProtocolList) + "] SourceList:map[" + sources + "]}";
}

// ---- ProtocolCtrl ----

bool ProtocolCtrl::CheckProtocolProvider(const std::string& protocol, const std::string& provider) {
  // Readers share the lock and can run side by side. A protocol that isn't known serves no
  // provider, so the answer is false rather than an error.
  std::shared_lock lock(mutex_);
  const auto found = configuration_.SourceList.find(protocol);
  if (found == configuration_.SourceList.end()) return false;
  const auto& providers = found->second.Providers;
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

Result<> ProtocolCtrl::DelProtocolConfig(const std::string& protocol) {
  // One exclusive lock covers the list, the map and the log text, so no reader meets a name that
  // is in one of them and already gone from the other.
  std::unique_lock lock(mutex_);
  auto& list = configuration_.ProtocolList;
  const auto found = std::find(list.begin(), list.end(), protocol);
  if (found == list.end()) return Fail("protocol not found");
  list.erase(found);
  configuration_.SourceList.erase(protocol);
  log_.Infof("update protocol configuration, %s", FormatProtocols(configuration_));
  return {};
}

std::string ProtocolCtrl::GetProtocolDomain(const std::string& protocol) {
  std::shared_lock lock(mutex_);
  const auto found = configuration_.SourceList.find(protocol);
  // An unknown protocol gives an empty text. The result is a copy made under the lock, so it stays
  // valid if the registration is removed afterwards.
  return found == configuration_.SourceList.end() ? std::string() : found->second.DomainName;
}

std::string ProtocolCtrl::GetProtocolMethod(const std::string& protocol, std::string_view method) {
  std::shared_lock lock(mutex_);
  const auto found = configuration_.SourceList.find(protocol);
  if (found == configuration_.SourceList.end()) return {};
  const auto path = found->second.Methods.find(std::string(method));
  // An unknown protocol, a method not offered and a method with an empty path all yield the same
  // empty text, which callers treat as "no such method".
  return path == found->second.Methods.end() ? std::string() : path->second;
}

std::vector<std::string> ProtocolCtrl::GetProtocolProviders() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> providers;
  // Goes through the protocols in name order, not in registration order. A provider named by two
  // protocols appears twice.
  for (const auto& [name, registration] : configuration_.SourceList) {
    providers.insert(providers.end(), registration.Providers.begin(), registration.Providers.end());
  }
  return providers;
}

std::vector<std::string> ProtocolCtrl::GetProtocols() {
  std::shared_lock lock(mutex_);
  // The copy lets callers go through the names and make slow requests without holding the lock. A
  // name in it may have been removed by the time it is used.
  return configuration_.ProtocolList;
}

Result<> ProtocolCtrl::SetProtocolConfig(const ProtocolRegistration& registration) {
  ProtocolRegistration stored = registration;
  // With a platform_api ending in "/api/v1" and the domain "modbus", the stored domain ends in
  // "/api/v1/modbus". loadConfig adds no such prefix, so domains from files must already be
  // complete.
  stored.DomainName = helper::CurrentHubDefaults()->platform_api + "/" + registration.DomainName;
  std::unique_lock lock(mutex_);
  auto& list = configuration_.ProtocolList;
  // Registering a known name again replaces its record but keeps its place in the list. That place
  // matters, since Direct takes the first protocol that serves a provider.
  if (std::find(list.begin(), list.end(), registration.ProtocolName) == list.end()) {
    list.push_back(registration.ProtocolName);
  }
  configuration_.SourceList[registration.ProtocolName] = std::move(stored);
  log_.Infof("update protocol configuration, %s", FormatProtocols(configuration_));
  return {};
}

// Builds the new configuration aside and swaps it in at the end, so the lock isn't held during
// file reading. Whatever was registered before the call is replaced, not merged.
void ProtocolCtrl::loadConfig(const std::string& folder) {
  Protocols loaded;
  struct stat info {};
  // A missing folder isn't an error: the configuration just ends up empty, without a log line.
  if (::stat(folder.c_str(), &info) == 0) {
    std::vector<std::string> files;
    Walk(folder, files);
    for (const auto& file : files) {
      log_.Debugf("load protocol registration file:%s", file);
      // A new record for each file keeps fields of one file from showing up in the next when that
      // one fails or omits members.
      ProtocolRegistration registration;
      if (auto bytes = ::voq::internal::base::ReadFile(file); !bytes) {
        log_.Errorf("read protocols file:%s failed: %v", file, bytes.error());
      } else {
        auto document = JsonValue::Parse(*bytes);
        Result<> decoded = document ? DecodeProtocolRegistration(*document, registration)
                                    : Result<>(std::unexpected(document.error()));
        if (!decoded) log_.Errorf("unmarshal protocols file:%s failed: %v", file, decoded.error());
      }
      loaded.ProtocolList.push_back(registration.ProtocolName);
      // std::move is only a cast here. The subscript has already copied the name as its key when
      // the assignment empties the record.
      loaded.SourceList[registration.ProtocolName] = std::move(registration);
    }
  }
  std::unique_lock lock(mutex_);
  configuration_ = std::move(loaded);
}

// ---- FieldbusCtrl ----

Result<> isPreservedProviders(std::string_view provider) {
  if (provider == kPreservedProvider) return Fail(Sprintf("%s tags are reserved, read only currently.", provider));
  return {};
}

// Members are initialized in the order of their declaration, so log_ must stay declared before
// protocol_, which is built from it. The folder is read during construction, so the hub defaults
// must be set before.
FieldbusCtrl::FieldbusCtrl(std::optional<Logger> logger, voq::internal::task::ContextPtr context)
    : log_(LoggerOr(logger, "pellix/fieldbus")),
      context_(std::move(context)),
      protocol_(std::make_unique<ProtocolCtrl>(log_)) {
  protocol_->loadConfig(helper::CurrentHubDefaults()->protocols_folder);
}

std::vector<std::string> FieldbusCtrl::GetProtocolProviders() {
  return protocol_->GetProtocolProviders();
}

// Asks one protocol after the other. A failure is logged and costs that protocol's tags alone; the
// caller gets the rest and no sign of the gap except the log.
std::vector<model::Tag> FieldbusCtrl::GetProtocolTags() {
  std::vector<model::Tag> tags;
  for (const auto& protocol : protocol_->GetProtocols()) {
    const std::string path = protocol_->GetProtocolMethod(protocol, kMethodTagList);
    // Also skips a protocol removed since the list of names was copied, because its method path
    // now reads as empty.
    if (path.empty()) continue;
    const std::string address = protocol_->GetProtocolDomain(protocol) + "/" + path;
    const auto reply = helper::HttpGet(address, context_);
    if (reply.status != 200) {
      log_.Warnf("get protocol tags bad request: %s", address);
      continue;
    }
    auto document = JsonValue::Parse(reply.body.value_or(""));
    auto decoded = document ? model::DecodeTags(*document) : Result<model::Tags>(std::unexpected(document.error()));
    if (!decoded) {
      log_.Warnf("unmarshal tags error (%s)", decoded.error());
      continue;
    }
    if (decoded->List) tags.insert(tags.end(), decoded->List->begin(), decoded->List->end());
  }
  return tags;
}

// Storing is the last step, so a document that fails decoding, the field rules or the segment
// check changes nothing. A partly filled registration is dropped with the local variable.
Result<> FieldbusCtrl::RegisterProtocol(std::string_view json) {
  auto document = JsonValue::Parse(json);
  if (!document) return std::unexpected(document.error());
  ProtocolRegistration registration;
  if (auto decoded = DecodeProtocolRegistration(*document, registration); !decoded) return decoded;
  if (auto valid = Validate(registration); !valid) return valid;
  if (auto contained = CheckPathSegments(registration); !contained) return contained;
  return protocol_->SetProtocolConfig(registration);
}

Result<> FieldbusCtrl::RemoveProtocol(std::string_view json) {
  auto document = JsonValue::Parse(json);
  if (!document) return std::unexpected(document.error());
  // null is let through, as Go decodes it into an empty map. It then fails below like an object
  // without the name.
  if (!document->is_object() && !document->is_null()) {
    return Fail(
        Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}", document->kind_name()));
  }
  const JsonValue* name = nullptr;
  if (document->is_object()) {
    const auto found = document->object().find("protocolName");
    if (found != document->object().end()) name = &found->second;
  }
  if (name == nullptr) return Fail("delete message content error");
  if (!name->is_string()) {
    // A name of the wrong kind is thrown, not returned, so callers must be ready for both: {}
    // gives the error above, {"protocolName":5} ends here.
    throw helper::RoutePanic(Sprintf("interface conversion: interface {} is %s, not string", name->kind_name()));
  }
  return protocol_->DelProtocolConfig(name->string());
}

// Finds the protocol serving the request's provider, sends the request to its method or else to
// the platform's tag API, and turns the reply into bytes, an error or both. Reserved providers are
// refused before any lookup or request.
DirectResult FieldbusCtrl::Direct(const model::AccessData& request, std::string_view method) {
  if (auto allowed = isPreservedProviders(request.Prvd); !allowed) return DirectResult{std::nullopt, allowed.error()};
  std::string protocol;
  bool matched = false;
  // Registration order decides: if two protocols serve the provider, the one that became known
  // first is used, and a later one isn't tried even when the first lacks the method.
  for (const auto& candidate : protocol_->GetProtocols()) {
    if (protocol_->CheckProtocolProvider(candidate, request.Prvd)) {
      protocol = candidate;
      matched = true;
      break;
    }
  }
  if (!matched) return DirectResult{std::nullopt, Error("no matched source in target provider")};

  const std::string payload = model::ToJSON(request);
  const bool read = method == kMethodDirectRead;
  const std::string path = protocol_->GetProtocolMethod(protocol, method);
  helper::HttpResult reply;
  if (!path.empty()) {
    const std::string address = protocol_->GetProtocolDomain(protocol) + "/" + path;
    // Reads go out as PUT too, because the payload in the body is what names the tag.
    reply = helper::HttpPut(address, payload, context_);
    log_.Infof(
        read ? "[DIRECT_READ] URL: %s, PAYLOAD: %s, DATA: %s" : "[DIRECT_WRITE] URL: %s, PAYLOAD: %s, DATA: %s\n",
        address, payload, reply.body.value_or(""));
  } else {
    namespace util = voq::internal::util;
    const std::string& api = helper::CurrentHubDefaults()->platform_api;
    // The platform API takes a read as GET with the names in the address, so a source "a/b" is
    // sent as "a%2Fb". A write is posted with the same payload a protocol service would get.
    if (read) {
      // The names come from the request: escaped, each stays one path segment or one query value.
      reply = helper::HttpGet(api + "/tags/monitor/" + util::EscapeSegment(request.Prvd) + "/" +
                                  util::EscapeSegment(request.Source) + "?tags=" + util::EscapeSegment(request.Tag),
                              context_);
    } else {
      reply = helper::HttpPost(api + "/tags/publish", payload, context_);
    }
  }
  std::string body = reply.body.value_or("");
  // Any status but 200 is a failure, 201 and 204 included. The body is then returned both as bytes
  // and as the error text, so the error is built from it before it is moved away.
  if (reply.status != 200) {
    Error failure(body);
    return DirectResult{std::move(body), std::move(failure)};
  }
  // A successful write answers with the payload that was sent; the body of the reply is dropped.
  if (!read) return DirectResult{payload, std::nullopt};
  return DirectResult{std::move(body), std::nullopt};
}

DirectResult FieldbusCtrl::DirectRead(const model::AccessData& request) {
  return Direct(request, kMethodDirectRead);
}

DirectResult FieldbusCtrl::DirectWrite(const model::AccessData& request) {
  return Direct(request, kMethodDirectWrite);
}

DirectResult FieldbusCtrl::DirectProtocolMethod2(std::string_view method, const model::AccessData& request) {
  if (method == kMethodDirectRead) return DirectRead(request);
  if (method == kMethodDirectWrite) {
    // The conversion works on a copy, so the caller's request keeps its value, and a value that
    // can't be converted is never sent. Calling DirectWrite directly skips this step.
    model::AccessData converted = request;
    if (auto standard = standardizeDataValue(converted); !standard) return DirectResult{std::nullopt, standard.error()};
    return DirectWrite(converted);
  }
  // Names other than the two above are refused even if the protocol registered them, "tag-list"
  // among them.
  return DirectResult{std::nullopt, Error("invalid method for protocol")};
}

// Parsing and decoding errors come back without bytes, before any request is made. The method name
// is checked by DirectProtocolMethod2.
DirectResult FieldbusCtrl::DirectProtocolMethod(std::string_view json) {
  auto document = JsonValue::Parse(json);
  if (!document) return DirectResult{std::nullopt, document.error()};
  auto decoded = model::DecodeAccessMethod(*document);
  if (!decoded) return DirectResult{std::nullopt, decoded.error()};
  return DirectProtocolMethod2(decoded->Method, decoded->Data);
}

}  // namespace voq::corvane::pellix::providers
