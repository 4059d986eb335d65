/*
 * Turns each key or certificate operation into one HTTP request on the secrets socket, and its
 * answer into a Result or a Reply. An operation checks the origin first, then sends a plain
 * request through UnixHttp or a multipart form through smsUnixFormFile. The decoders look at
 * reply.error before they read the body, and decoding is all or nothing: one entry that does not
 * fit fails the whole list. The socket path is read from CurrentDefaults on each call, so changed
 * defaults count from the next call on.
 */
#include "corvane/pkg/orvanta/api/secrets.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/httpclient/client.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/path_escape.h"

namespace voq::corvane::pkg::orvanta::api {
namespace {

namespace httpclient = ::voq::internal::httpclient;
namespace jsonpath = ::voq::internal::jsonpath;
using json = nlohmann::json;
using ::voq::internal::util::EscapeSegment;

constexpr const char* kKeysPath = "/secrets/keys";
constexpr const char* kCertsPath = "/secrets/certificates";
constexpr const char* kInvalidKeys = "invalid keys response from sms";
constexpr const char* kInvalidCerts = "invalid certs response from sms";
constexpr const char* kCertNotFound = "invalid certs response from sms (not found)";

std::string SmsSocket() {
  return CurrentDefaults()->sms_socket;
}

// Serves the one operation that returns a Reply; the others return a Result and refuse with Fail.
// The status is made up locally, as nothing was sent.
Reply Refused(int status) {
  return Reply{status, "", Error(kCorePrivilegesRequired)};
}

Reply Plain(const ContextPtr& context, std::string_view method, const std::string& path) {
  return UnixHttp(context, SmsSocket(), method, path, "");
}

// Members decode the way the platform's own clients read them: null leaves the zero value, a value
// of another kind fails the whole answer.
bool ReadText(const json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  // A missing member counts like null: out keeps its value and the read succeeds, so an entry
  // without "uuid" decodes with an empty UUID.
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

bool ReadID(const json& object, std::int64_t& out) {
  const auto found = object.find("id");
  if (found == object.end() || found->is_null()) return true;
  // The parser stores 7 as unsigned and -7 as signed, hence two branches. This one must come
  // first: is_number_integer is true for both kinds and would let large values past the range
  // check.
  if (found->is_number_unsigned()) {
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // fails the answer instead.
    if (found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(found->get<std::uint64_t>());
    return true;
  }
  // A number with a fraction or exponent, such as 7.0, is stored as floating point and fails here,
  // like text or a boolean.
  if (!found->is_number_integer()) return false;
  out = found->get<std::int64_t>();
  return true;
}

std::optional<SecretsKey> DecodeKey(const json& value) {
  SecretsKey key;
  // A null element of a list becomes an entry with zero and empty members rather than a failure. A
  // null "data" of a single-key answer does not get this far, because Data turns it into nullopt.
  if (value.is_null()) return key;
  if (!value.is_object()) return std::nullopt;
  if (!ReadID(value, key.ID) || !ReadText(value, "uuid", key.UUID) || !ReadText(value, "name", key.Name) ||
      !ReadText(value, "pem", key.Pem)) {
    return std::nullopt;
  }
  return key;
}

std::optional<SecretsCrt> DecodeCrt(const json& value) {
  SecretsCrt certificate;
  if (value.is_null()) return certificate;
  if (!value.is_object()) return std::nullopt;
  if (!ReadID(value, certificate.ID) || !ReadText(value, "uuid", certificate.UUID) ||
      !ReadText(value, "name", certificate.Name) || !ReadText(value, "status", certificate.Status)) {
    return std::nullopt;
  }
  return certificate;
}

// The member "data" of an answer, parsed; nullopt when it is missing or null.
std::optional<json> Data(std::string_view body) {
  const auto data = jsonpath::Get(body, "data");
  if (!data.exists || data.type == jsonpath::Type::Null) return std::nullopt;
  // The false turns exceptions off: text that cannot be parsed comes back as a discarded value,
  // which the next line checks.
  auto parsed = json::parse(data.raw, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Decodes the elements in order and gives up at the first that fails, so a caller gets the full
// list or nullopt. An empty array is a success with an empty vector, which callers must keep apart
// from nullopt.
template <class Entry, class Decode>
std::optional<std::vector<Entry>> DecodeList(std::string_view body, Decode decode) {
  const auto data = Data(body);
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<Entry> entries;
  for (const auto& element : *data) {
    auto entry = decode(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<SecretsKey> KeyFromAnswer(const Reply& reply) {
  // A failed request carries its error here, and its body is then no entry, so this check has to
  // come before decoding.
  if (reply.error) return std::unexpected(*reply.error);
  const auto data = Data(reply.body);
  // A key answer shares the certificates' words for a bad answer.
  if (!data) return Fail(kInvalidCerts);
  auto key = DecodeKey(*data);
  if (!key) return Fail(kInvalidCerts);
  return std::move(*key);
}

Result<SecretsCrt> CertFromAnswer(const Reply& reply, std::string_view name) {
  if (reply.error) return std::unexpected(*reply.error);
  auto entries = DecodeList<SecretsCrt>(reply.body, DecodeCrt);
  if (!entries) return Fail(kInvalidCerts);
  for (auto& entry : *entries) {
    // The name must match exactly. Moving out of the element is fine because the list is local and
    // ends with this call.
    if (entry.Name == name) return std::move(entry);
  }
  return Fail(kCertNotFound);
}

Result<> DeleteResult(const Reply& reply) {
  if (reply.error) return std::unexpected(*reply.error);
  // Reached by answers that carry no error and yet are not 200. The message can be empty, as for a
  // 204 without a body, so callers must test the Result and not its text.
  if (reply.status != 200) return Fail(GetErrorMessage(reply.status, reply.body));
  return {};
}

// The names travel in the query because the DELETE has no body. Escaping also covers & and =, so a
// source name "a&displayName=x" becomes "a%26displayName%3Dx" and cannot add a parameter of its
// own.
std::string DeletePath(const char* collection, std::string_view id, std::string_view source_name,
                       std::string_view display_name) {
  return std::string(collection) + "/" + EscapeSegment(id) + "?sourceName=" + EscapeSegment(source_name) +
         "&displayName=" + EscapeSegment(display_name);
}

}  // namespace

Reply smsUnixFormFile(const ContextPtr& context, std::string_view socket_path, std::string_view method,
                      std::string_view path, std::string_view source_name, std::string_view display_name,
                      std::string_view name, bool root_ca, std::string_view bytes) {
  // The host "unix" only completes the URL; the connection goes to unix_socket. The views are
  // copied into strings, so the request does not depend on the caller's buffers.
  httpclient::Request request{
      .method = std::string(method),
      .url = "http://unix" + std::string(path),
      .unix_socket = std::string(socket_path),
      .form =
          {
              httpclient::FormPart::Field("sourceName", std::string(source_name)),
              httpclient::FormPart::Field("displayName", std::string(display_name)),
              httpclient::FormPart::Field("name", std::string(name)),
              httpclient::FormPart::Field("rootCA", root_ca ? "true" : "false"),
              httpclient::FormPart::FileData("file", std::string(name), std::string(bytes)),
          },
      .keep_alive = false,
      .timeout = CurrentDefaults()->unix_http_bound,
      .context = context,
  };
  auto answer = httpclient::Do(request);
  if (!answer) return Reply{400, "", answer.error()};
  // Checked before the status, so a 200 whose body broke off is not taken for a success; the
  // service's own status is replaced by 500.
  if (answer->body_error) return Reply{500, "", answer->body_error};
  if (answer->status >= 200 && answer->status <= 299) return Reply{answer->status, std::move(answer->body), {}};
  // Built before the next line moves the body away, as the message is taken from it.
  Error error(GetErrorMessage(answer->status, answer->body));
  return Reply{answer->status, std::move(answer->body), std::move(error)};
}

Result<std::vector<SecretsKey>> SecretsGetAllKeys(const ContextPtr& context, OriginType origin) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  const Reply reply = Plain(context, "GET", kKeysPath);
  if (reply.error) return std::unexpected(*reply.error);
  auto keys = DecodeList<SecretsKey>(reply.body, DecodeKey);
  if (!keys) return Fail(kInvalidKeys);
  return std::move(*keys);
}

Result<std::vector<SecretsCrt>> SecretsGetAllCerts(const ContextPtr& context, OriginType origin) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  const Reply reply = Plain(context, "GET", kCertsPath);
  if (reply.error) return std::unexpected(*reply.error);
  auto certificates = DecodeList<SecretsCrt>(reply.body, DecodeCrt);
  if (!certificates) return Fail(kInvalidCerts);
  return std::move(*certificates);
}

Reply SecretsGetKeyByID(const ContextPtr& context, OriginType origin, std::string_view id) {
  if (origin != OriginType::originCore) return Refused(400);
  // Escaping keeps the id within its path segment: "../certificates" is sent as
  // "..%2Fcertificates" and stays below the keys path.
  return Plain(context, "GET", std::string(kKeysPath) + "/" + EscapeSegment(id) + "?download=true");
}

Result<std::string> SecretsGetCertByID(const ContextPtr& context, OriginType origin, std::string_view id) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  const Reply reply = Plain(context, "GET", std::string(kCertsPath) + "/" + EscapeSegment(id) + "?download=true");
  if (reply.error) return std::unexpected(*reply.error);
  // Nothing is decoded or checked beyond this one path, so a caller cannot tell an answer without
  // the member from an empty certificate.
  return jsonpath::Get(reply.body, "data.content").str();
}

Result<SecretsKey> SecretsUploadKeyByName(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                          std::string_view display_name, std::string_view name, std::string_view key) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  // The form has a rootCA field for both collections; for keys it is fixed to false.
  return KeyFromAnswer(
      smsUnixFormFile(context, SmsSocket(), "POST", kKeysPath, source_name, display_name, name, false, key));
}

Result<SecretsKey> SecretsUpdateKeyByName(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                          std::string_view display_name, std::string_view name, std::string_view id,
                                          std::string_view key) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  const std::string path = std::string(kKeysPath) + "/" + EscapeSegment(id);
  return KeyFromAnswer(smsUnixFormFile(context, SmsSocket(), "PUT", path, source_name, display_name, name, false, key));
}

Result<SecretsCrt> SecretsUploadCertByName(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                           std::string_view display_name, std::string_view name, bool root_ca,
                                           std::string_view certificate) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  // The name is used twice, in the form and to find the entry in the answer. If the service lists
  // it under another name, the call fails although the upload was accepted.
  return CertFromAnswer(
      smsUnixFormFile(context, SmsSocket(), "POST", kCertsPath, source_name, display_name, name, root_ca, certificate),
      name);
}

Result<SecretsCrt> SecretsUpdateCertByName(const ContextPtr& context, OriginType origin, std::string_view source_name,
                                           std::string_view display_name, std::string_view name, std::string_view id,
                                           bool root_ca, std::string_view certificate) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  const std::string path = std::string(kCertsPath) + "/" + EscapeSegment(id);
  // The entry is picked by name, not by id: when two entries share the name, the first one is
  // returned even if the id belongs to the second.
  return CertFromAnswer(
      smsUnixFormFile(context, SmsSocket(), "PUT", path, source_name, display_name, name, root_ca, certificate), name);
}

Result<> SecretsDeleteKeyByID(const ContextPtr& context, OriginType origin, std::string_view source_name,
                              std::string_view display_name, std::string_view id) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  return DeleteResult(Plain(context, "DELETE", DeletePath(kKeysPath, id, source_name, display_name)));
}

Result<> SecretsDeleteCertByID(const ContextPtr& context, OriginType origin, std::string_view source_name,
                               std::string_view display_name, std::string_view id) {
  if (origin != OriginType::originCore) return Fail(kCorePrivilegesRequired);
  return DeleteResult(Plain(context, "DELETE", DeletePath(kCertsPath, id, source_name, display_name)));
}

}  // namespace voq::corvane::pkg::orvanta::api
