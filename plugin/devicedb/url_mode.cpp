// URL-mode items: values too large for the cloud twin travel through URLs, and the twin carries only
// a small state object for each. The desired document names a download URL for the desired value
// and an upload URL for the device's value; the client downloads and applies the one, uploads the
// other, and reports the outcome in the same state object.
#include <unistd.h>

#include <algorithm>

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/transfer.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/base/file.h"
#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/redact.h"
#include "plugin/devicedb/client.h"
#include "plugin/devicedb/mapping.h"
#include "plugin/devicedb/merge.h"
#include "plugin/devicedb/private_folder.h"

namespace voq::plugin::devicedb {
namespace {

using voq::internal::base::ReadFile;

namespace jsonpath = internal::jsonpath;
namespace share = corvane::pkg::share::utils;
using internal::gofmt::Sprintf;
using internal::util::RedactJSON;

// Goes before the URL-mode path in a download's file name, so the path files.apps is stored as
// twin.desired.files.apps.
constexpr std::string_view kDownloadPrefix = "twin.desired.";

// The first property of that name in the first table of that name that holds one.
const Property* FindProperty(const std::optional<std::vector<PropertyTable>>& tables, const std::string& table_name,
                             const std::string& property_name) {
  if (!tables) return nullptr;
  for (const auto& table : *tables) {
    // A table of the right name that lacks the property does not end the search, since a later
    // table of the same name may hold it.
    if (table.Name != table_name || !table.Properties) continue;
    for (const auto& property : *table.Properties) {
      if (property.Name == property_name) return &property;
    }
  }
  return nullptr;
}

// Calls visit(table name, property name, path) for every URL-mode path of the selection.
template <class Visit>
void ForEachURLModePath(const std::optional<Selection>& selection, Visit&& visit) {
  if (!selection) return;
  for (const auto& [table_name, properties] : *selection) {
    if (!properties) continue;
    for (const auto& [property_name, paths] : *properties) {
      if (!paths) continue;
      for (const auto& path : *paths) {
        // Two properties may name the same URL-mode path, and then that path is visited once for
        // each. Callers must therefore cope with a key they have already handled.
        if (path.IsURLMode()) visit(table_name, property_name, path);
      }
    }
  }
}

}  // namespace

// Wraps one state object into a document of its own by setting it at its path in an empty object:
// files.apps gives {"files":{"apps":{...}}}. A failure is logged and yields nullopt, and the
// callers then leave the item out of what they report.
std::optional<nlohmann::json> dbClient::reportedURLState(const std::string& path, const URLProperity& state) {
  auto placed = jsonpath::Set("{}", path, std::string_view(CompactText(ToJSON(state))));
  if (!placed) {
    log.Errorf("reported all properties failed, error:%s", placed.error());
    return std::nullopt;
  }
  auto decoded = share::DecodeJSON(*placed);
  if (!decoded) {
    log.Errorf("reported all properties failed, error:%s", decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Takes the state objects found in a desired document into urlDesireds and downloads the value of
// those that are "created". getDesiredProperty later reads the value from there, and
// urlProperitiesReported uploads for the items still "created" or "sync". An item that fails here
// is put into reportedBuf at once, because its status keeps the upload step from reporting it.
void dbClient::urlProperitiesRefresh(const internal::task::ContextPtr& context, std::string_view desired) {
  std::vector<std::string> written;  // download files, removed when the refresh ends
  // The state is taken by value, so marking it "fail" changes the reported copy and not the item
  // held in urlDesireds.
  auto report_fail = [this](const std::string& path, URLProperity state) {
    state.Status = "fail";
    if (auto object = reportedURLState(path, state)) reportedBuf.merge(*object);
  };
  // The downloaded desired document. The URL-mode path names the file only when it is one plain
  // component, and the folder is used only while nobody else can plant a file in it.
  auto download = [&](const std::string& key, const std::string& url) -> Result<nlohmann::json> {
    if (!IsPlainFileName(key)) {
      return Fail(Sprintf("url mode path %q cannot name a download file", key));
    }
    if (auto usable = CheckPrivateFolder(downloadFolder_); !usable) return std::unexpected(usable.error());
    const std::string file = downloadFolder_ + "/" + std::string(kDownloadPrefix) + key;
    // The name is noted before the transfer starts, so a file left by a failed download or by
    // content that is not JSON is removed as well.
    if (std::find(written.begin(), written.end(), file) == written.end()) written.push_back(file);
    if (auto fetched = share::DownloadFile(file, url, {}, {.context = context}); !fetched) {
      return std::unexpected(fetched.error());
    }
    auto content = ReadFile(file);
    if (!content) return std::unexpected(content.error());
    return share::DecodeJSON(*content);
  };

  ForEachURLModePath(conf.Selections, [&](const std::string&, const std::string&, const RelativePath& path) {
    const std::string& key = *path.URLModePath;
    const auto value = jsonpath::Get(desired, key);
    // A partial document that does not mention the path leaves the held item as it was.
    if (!value.exists) return;
    const std::string text = value.str();
    auto decoded = share::DecodeJSON(text);
    Result<URLProperity> fresh =
        decoded ? DecodeURLProperity(*decoded) : Result<URLProperity>(std::unexpected(decoded.error()));
    if (!fresh) {
      // The state text carries the URLs, whose query may hold a signature, so it is redacted
      // before it is logged.
      log.Errorf("url desired update failed, data: %s, err: %s", RedactJSON(text), fresh.error());
      report_fail(key, URLProperity{});
      return;
    }
    // A missing desiredURL is accepted, as an item may ask for an upload alone. Without a status
    // or a reportedURL the item is reported as failed and not stored, so whatever was held for the
    // path stays.
    if (fresh->Status.empty() || fresh->ReportedURL.empty()) {
      log.Errorf("url desired input invalid, path: %s, data: %s", key, RedactJSON(text));
      report_fail(key, *fresh);
      return;
    }
    // A "sync" item needs no download and is stored for the upload step. Items with other statuses
    // are stored too, but neither the apply nor the upload step picks them up.
    if (fresh->Status != "created") {
      std::lock_guard guard(urlLock);
      urlDesireds[key] = *fresh;
      return;
    }
    {
      std::lock_guard guard(urlLock);
      const auto held = urlDesireds.find(key);
      // A "created" item whose value is already here is kept, so a repeated document does not
      // fetch it again. Once the upload has turned the status into "success" or "fail", a new
      // "created" object passes this check and downloads anew.
      if (held != urlDesireds.end() && held->second.Status == "created" && held->second.desired) return;
      urlDesireds[key] = *fresh;
    }
    // The item stays "created" without a value: getDesiredProperty skips it, while the upload
    // still takes place.
    if (fresh->DesiredURL.empty()) {
      log.Debug("skip download because desired URL empty, path: " + key);
      return;
    }
    // The lock is not held across the transfer; only the desired task replaces a "created" item,
    // and change events leave it alone, so the item is still the one stored above.
    auto document = download(key, fresh->DesiredURL);
    std::optional<URLProperity> failed;
    {
      std::lock_guard guard(urlLock);
      URLProperity& held = urlDesireds[key];
      if (document) {
        // The status remains "created" on success, which is what getDesiredProperty and
        // urlProperitiesReported look for.
        held.desired = std::move(*document);
      } else {
        held.Status = "fail";
        // The copy is taken under the lock so that logging and reporting can happen after its
        // release.
        failed = held;
      }
    }
    if (failed) {
      log.Errorf("url desired download failed, path: %s, data: %s", key, RedactJSON(text));
      log.Errorf("url desired download failed, path: %s, err: %s", key, RedactJSON(document.error().message()));
      report_fail(key, *failed);
      return;
    }
    log.Debugf("url desired update item:%s success, state:%s", key, fresh->Status);
  });
  // The values live in urlDesireds by now, so the files are no longer needed. A name whose file
  // was never made just makes unlink fail, which is ignored.
  for (const auto& file : written) ::unlink(file.c_str());
}

// Uploads the device's value for each held item that is "created" or "sync" and returns the state
// objects with their outcome, or nullopt when no upload is due. Each item handled ends as
// "success" or "fail", so one state object leads to one upload until a new one arrives.
std::optional<nlohmann::json> dbClient::urlProperitiesReported(const internal::task::ContextPtr& context) {
  std::vector<std::pair<std::string, URLProperity>> items;
  {
    std::lock_guard guard(urlLock);
    // The due items are copied out so that the lock is not held while values are read and sent.
    for (const auto& [key, state] : urlDesireds) {
      if (state.Status == "created" || state.Status == "sync") items.emplace_back(key, state);
    }
  }
  if (items.empty()) return std::nullopt;

  nlohmann::json result = nlohmann::json::object();
  for (auto& [key, state] : items) {
    // One body collects the parts of all properties that share this URL-mode path. A part that
    // cannot be read or merged is logged and left out, and the rest is still sent.
    nlohmann::json content = nlohmann::json::object();
    ForEachURLModePath(conf.Selections, [&](const std::string& table_name, const std::string& property_name,
                                            const RelativePath& path) {
      if (*path.URLModePath != key) return;
      const Property* property = FindProperty(conf.Properties, table_name, property_name);
      if (property == nullptr) {
        log.Errorf("url property:%s get %s rerported data failed, err:empty", key, *path.URLModePath);
        return;
      }
      auto part = getPropertyReportedWith(context, false, true, false, {path}, *property);
      if (!part) {
        log.Errorf("url property:%s get %s rerported data failed, err:%s", key, *path.URLModePath, part.error());
        return;
      }
      if (!*part) return;
      if (auto merged = mergeJSON(content, **part, MergeMode::Append); !merged) {
        log.Errorf("url property:%s get %s rerported data failed, err:%s", key, *path.URLModePath, merged.error());
      }
    });

    std::string status;
    const std::string text = internal::gofmt::EncodeJSON(content);
    // Nothing is sent for an empty body. The item ends as "fail", so the cloud side still gets an
    // answer for it.
    if (text.empty() || text == "{}") {
      log.Warnf("url property:%s skip upload reported, err: payload is empty", key);
      status = "fail";
    } else if (auto uploaded = put(context, text, state.ReportedURL); !uploaded) {
      log.Errorf("url property:%s upload rerported data failed, err:%s", key, RedactJSON(uploaded.error().message()));
      status = "fail";
    } else {
      if (log.enabled(spdlog::level::debug)) log.Debug("put reported success. data: " + RedactJSON(text));
      status = "success";
    }
    {
      std::lock_guard guard(urlLock);
      // The transfer ran without the lock, so the item is looked up again. The outcome goes to
      // what is held now, and that is what gets reported; the copy serves if the item is gone.
      if (auto held = urlDesireds.find(key); held != urlDesireds.end()) {
        held->second.Status = status;
        state = held->second;
      } else {
        state.Status = status;
      }
    }
    if (auto object = reportedURLState(key, state)) {
      if (auto merged = mergeJSON(result, *object, MergeMode::Replace); !merged) {
        log.Errorf("merge desired:%s failed, err:%v", key, merged.error());
      }
    }
  }
  return result;
}

// Sends the body with PUT and treats a status from 200 to 299 as success, whatever became of the
// answer's body. Another status becomes an error with the code and the answer, such as "code: 403,
// message: denied".
Result<> put(const internal::task::ContextPtr& context, const std::string& body, const std::string& url) {
  if (auto invalid = share::CheckRequest("PUT", url)) return std::unexpected(*invalid);
  const share::Exchange exchange{.method = "PUT", .url = url, .body = body, .context = context};
  auto outcome = share::Perform(exchange);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->status >= 200 && outcome->status <= 299) return {};
  if (outcome->body_error) return Fail(Sprintf("code: %d, message: empty", outcome->status));
  return Fail(Sprintf("code: %d, message: %s", outcome->status, outcome->body));
}

// Builds the text to apply to a property by merging the fragment that each path cuts from its
// source: the desired document itself, or for a URL-mode path the downloaded one. With nothing
// found the result is "{}".
Result<std::string> dbClient::getDesiredProperty(const Property&, const std::vector<RelativePath>& paths,
                                                 std::string_view desired) {
  nlohmann::json result = nlohmann::json::object();
  for (const auto& path : paths) {
    // Declared outside the branch because document is a view into it and is used after the branch
    // ends.
    std::string downloaded;
    std::string_view document = desired;
    if (path.IsURLMode()) {
      std::lock_guard guard(urlLock);
      const auto held = urlDesireds.find(*path.URLModePath);
      // A failed, finished or "sync" item has nothing to apply, nor has a "created" one without a
      // download.
      if (held == urlDesireds.end() || held->second.Status != "created" || !held->second.desired) continue;
      downloaded = internal::gofmt::EncodeJSON(*held->second.desired);
      document = downloaded;
    }
    auto fragment = cloud2EdgeJSON(document, path);
    if (!fragment || fragment->empty()) continue;
    // An array cannot be merged into the object being built, so it becomes the whole result at
    // once; what was merged before it and the paths after it are dropped.
    if (fragment->front() == '[') return std::move(*fragment);
    auto decoded = share::DecodeJSON(*fragment);
    if (!decoded || !decoded->is_object()) continue;
    if (auto merged = mergeJSON(result, *decoded, MergeMode::Append); !merged) {
      log.Error("generate desired data failed, error: " + merged.error().message());
    }
  }
  return internal::gofmt::EncodeJSON(result);
}

}  // namespace voq::plugin::devicedb
