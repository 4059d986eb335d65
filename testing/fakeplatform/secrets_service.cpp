/*
 * Serves an in-memory store of keys and certificates over HTTP, as the fallback for requests that
 * no script answers. The target is split into segments that choose the table and, if present, the
 * uuid; serve() then acts by method. Uploads and updates share one form reader, and new entries
 * get their id and uuid in add(), which the in-process helpers use too. One mutex guards both
 * tables and the id counter. It is not recursive, so add(), keys() and certificates() must not be
 * called while it is held.
 */
#include "testing/fakeplatform/secrets_service.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/web/web.h"
#include "testing/fakeplatform/multipart.h"

namespace voq::testing::fakeplatform {
namespace {

using json = nlohmann::json;

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // A uuid's text form has 36 characters, and the last byte is for the terminating null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Answer Invalid(const std::string& reason) {
  return Answer::Json(400, json{{"error", {{"code", 400}, {"message", "invalid input, err: " + reason}}}}.dump());
}

Answer NotFound() {
  return Answer::Json(404, R"({"error":{"code":404,"message":"secret not found"}})");
}

// Leaves out the content and the source name, so a list or an upload's reply never shows them.
// Only certificates carry a status, and it is the same for each one.
json Summary(const SecretEntry& entry, bool certificate) {
  json summary = {{"id", entry.id}, {"uuid", entry.uuid}, {"name", entry.name}};
  if (certificate) summary["status"] = "valid";
  return summary;
}

// The path split into percent-decoded segments; nullopt on a broken escape.
std::optional<std::vector<std::string>> Segments(std::string_view target) {
  // Without a '?' find gives npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> segments;
  while (!path.empty()) {
    // Slashes are skipped one by one, so empty segments vanish: "/secrets/keys/" gives the same
    // two segments as "/secrets/keys".
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t end = path.find('/');
    // Decoding comes after the split, so an escaped slash (%2F) stays inside its segment instead
    // of making a new one.
    auto segment = internal::web::PathUnescape(path.substr(0, end));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
  }
  return segments;
}

// Borrows the web library's query parsing by filling in just the raw query of an otherwise empty
// request. A target without '?' gives nullopt.
std::optional<std::string> Query(const LoggedRequest& request, std::string_view name) {
  internal::web::Request parsed;
  const auto question = request.target.find('?');
  if (question == std::string::npos) return std::nullopt;
  parsed.raw_query = request.target.substr(question + 1);
  return parsed.query(name);
}

// The upload form: every part the service needs, in any order.
Result<SecretEntry> ReadForm(const LoggedRequest& request) {
  auto parts = ParseMultipartForm(request.header("Content-Type"), request.body);
  if (!parts) return std::unexpected(parts.error());
  SecretEntry entry;
  // Marks which parts have arrived, in the order of kNames below; the two must be kept in step. A
  // repeated part overwrites the earlier one, and parts with other names are ignored.
  bool seen[5] = {};
  for (auto& part : *parts) {
    if (part.name == "sourceName") {
      entry.source_name = part.data, seen[0] = true;
    } else if (part.name == "displayName") {
      entry.display_name = part.data, seen[1] = true;
    } else if (part.name == "name") {
      entry.name = part.data, seen[2] = true;
    } else if (part.name == "rootCA") {
      if (part.data != "true" && part.data != "false") return Fail("rootCA must be true or false");
      entry.root_ca = part.data == "true", seen[3] = true;
    } else if (part.name == "file") {
      if (!part.file_name) return Fail("file is not a file part");
      entry.file_name = *part.file_name, entry.content = part.data, seen[4] = true;
    }
  }
  constexpr const char* kNames[] = {"sourceName", "displayName", "name", "rootCA", "file"};
  for (int i = 0; i < 5; ++i) {
    // The first missing part in kNames order is the one reported, whatever order the form used.
    if (!seen[i]) return Fail(std::string(kNames[i]) + " is required");
  }
  // Being present is enough for the other texts and the file, which may be empty, but an entry
  // must have a name.
  if (entry.name.empty()) return Fail("name is required");
  return entry;
}

}  // namespace

SecretEntry SecretsService::add(Kind kind, SecretEntry entry) {
  std::lock_guard lock(mutex_);
  // Ids come from one counter for both tables: a key stored first gets 1 and a certificate after
  // it gets 2. Deleted ids are not used again.
  entry.id = next_id_++;
  entry.uuid = NewUUID();
  table(kind).push_back(entry);
  return entry;
}

SecretEntry SecretsService::add_key(const std::string& name, const std::string& content,
                                    const std::string& source_name) {
  // The name doubles as the file name, and the display name stays empty.
  return add(Kind::Key, SecretEntry{.name = name, .source_name = source_name, .file_name = name, .content = content});
}

SecretEntry SecretsService::add_certificate(const std::string& name, const std::string& content, bool root_ca,
                                            const std::string& source_name) {
  return add(
      Kind::Certificate,
      SecretEntry{.name = name, .source_name = source_name, .root_ca = root_ca, .file_name = name, .content = content});
}

std::vector<SecretEntry> SecretsService::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<SecretEntry> SecretsService::certificates() const {
  std::lock_guard lock(mutex_);
  return certificates_;
}

Answer SecretsService::fallback(const LoggedRequest& request) {
  const auto segments = Segments(request.target);
  // Accepts "/secrets/<table>" and "/secrets/<table>/<uuid>". The size is checked before segments
  // are read by index, and a broken escape ends here as well.
  if (!segments || segments->size() < 2 || segments->size() > 3 || (*segments)[0] != "secrets") {
    return ScriptedService::fallback(request);
  }
  Kind kind;
  if ((*segments)[1] == "keys") {
    kind = Kind::Key;
  } else if ((*segments)[1] == "certificates") {
    kind = Kind::Certificate;
  } else {
    return ScriptedService::fallback(request);
  }
  // An empty uuid stands for the table as a whole; Segments() drops empty segments, so a trailing
  // slash leads there too.
  return serve(kind, request, segments->size() == 3 ? (*segments)[2] : std::string());
}

Answer SecretsService::serve(Kind kind, const LoggedRequest& request, const std::string& uuid) {
  const bool certificate = kind == Kind::Certificate;
  // Uploads and updates answer one entry for keys, a list for certificates (a certificate file
  // may hold a chain; this fake stores it as one entry).
  auto stored_answer = [&](const SecretEntry& entry) {
    if (certificate) return Answer::Json(200, json{{"data", json::array({Summary(entry, true)})}}.dump());
    return Answer::Json(200, json{{"data", Summary(entry, false)}}.dump());
  };

  if (uuid.empty()) {
    if (request.method == "GET") {
      json list = json::array();
      std::lock_guard lock(mutex_);
      for (const auto& entry : table(kind)) list.push_back(Summary(entry, certificate));
      return Answer::Json(200, json{{"data", list}}.dump());
    }
    if (request.method == "POST") {
      auto form = ReadForm(request);
      if (!form) return Invalid(form.error().message());
      // No lock is held here, since add() takes it itself.
      return stored_answer(add(kind, std::move(*form)));
    }
    return ScriptedService::fallback(request);
  }

  if (request.method == "PUT") {
    auto form = ReadForm(request);
    // The form is checked before the uuid is looked up, so a broken form sent to an unknown uuid
    // gets 400, not 404.
    if (!form) return Invalid(form.error().message());
    std::lock_guard lock(mutex_);
    auto& entries = table(kind);
    auto found = std::ranges::find(entries, uuid, &SecretEntry::uuid);
    if (found == entries.end()) return NotFound();
    // The form carries neither id nor uuid, so both are copied over before the entry is
    // overwritten. The entry keeps its place in the list, and all its other fields come from the
    // form.
    form->id = found->id;
    form->uuid = found->uuid;
    *found = std::move(*form);
    return stored_answer(*found);
  }

  std::lock_guard lock(mutex_);
  auto& entries = table(kind);
  // The lock stays held to the end of the function because found points into the table, which
  // another thread's upload could reallocate.
  auto found = std::ranges::find(entries, uuid, &SecretEntry::uuid);
  if (request.method == "GET") {
    if (found == entries.end()) return NotFound();
    // Only the exact text "true" downloads; "download=1" or no parameter gives the summary.
    if (Query(request, "download").value_or("") != "true") {
      return Answer::Json(200, json{{"data", Summary(*found, certificate)}}.dump());
    }
    if (certificate) return Answer::Json(200, json{{"data", {{"content", found->content}}}}.dump());
    return Answer::Text(200, found->content);
  }
  if (request.method == "DELETE") {
    const auto source_name = Query(request, "sourceName");
    // Both parameters must be there even though only sourceName is compared; displayName's value
    // is not used.
    if (!source_name || !Query(request, "displayName")) return Invalid("sourceName and displayName are required");
    if (found == entries.end()) return NotFound();
    // An entry stored with source name "a" is deleted only with sourceName=a, while one without a
    // source name accepts any value.
    if (!found->source_name.empty() && found->source_name != *source_name) return Invalid("not the owner");
    entries.erase(found);
    return Answer::Json(200, R"({"data":"deleted"})");
  }
  return ScriptedService::fallback(request);
}

}  // namespace voq::testing::fakeplatform
