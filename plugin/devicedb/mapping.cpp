/*
 * Carries JSON between the cloud's documents and the platform's API and makes the requests on both
 * sides. Downward, genDesiredPayload reads the current value through restGet and lays the desired
 * one over it, and its pair of texts lets the caller skip equal values before restSet writes.
 * Upward, edge2CloudJSON puts a value read from the platform under its reported path. Selections
 * tie the two together, naming the paths to take and deciding which desired keys count as
 * supported. The functions keep no state of their own, and values pass between them as JSON text.
 */
#include "plugin/devicedb/mapping.h"

#include "corvane/pkg/orvanta/request.h"
#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/redact.h"
#include "internal/util/settings.h"
#include "plugin/devicedb/merge.h"

namespace voq::plugin::devicedb {
namespace {

namespace jsonpath = internal::jsonpath;
namespace orvanta = corvane::pkg::orvanta;
using corvane::pkg::share::utils::DecodeJSON;
using internal::gofmt::EncodeJSON;
using internal::gofmt::Sprintf;

// The method is a parameter of its own because a read uses GET whatever api.Method says. The reply
// must have a "data" member, and its value alone is returned, as text.
Result<std::string> Call(const internal::task::ContextPtr& context, const API& api, std::string_view method,
                         std::string_view body) {
  // Without a context the request runs under the background one, which is not canceled.
  const auto bound = context ? context : internal::task::Context::Background();
  const auto reply = orvanta::Request(bound, orvanta::OriginType::originApp, internal::util::GetCloudSetting().APIToken,
                                      method, api.Path, body);
  if (reply.error) return std::unexpected(*reply.error);
  const auto data = jsonpath::Get(reply.body, "data");
  if (!data.exists) return Fail(Sprintf("api request:%v, result empty", "{" + api.Path + " " + api.Method + "}"));
  return data.str();
}

// Looks at the first character that is not white space and nothing more; broken JSON shows up
// later, when it is decoded.
bool IsObjectText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// "wan.ipv4.mode" gives "wan"; a path without a dot is returned whole.
std::string FirstSegment(std::string_view path) {
  const auto dot = path.find('.');
  return std::string(dot == std::string_view::npos ? path : path.substr(0, dot));
}

}  // namespace

Result<std::string> restGet(const internal::task::ContextPtr& context, const API& api) {
  return Call(context, api, "GET", "");
}

// api.Method is used as it stands, so callers must first rule out an empty one, as WriteDesired
// does.
Result<std::string> restSet(const internal::task::ContextPtr& context, const API& api, std::string_view body) {
  return Call(context, api, api.Method, body);
}

// Removes the given paths, from each element when the document is an array: path a turns
// [{"a":1},{"b":2}] into [{},{"b":2}]. A path that cannot be deleted leaves the text as it was.
std::string filter(std::string_view document, const std::optional<std::vector<std::string>>& paths) {
  std::string text(document);
  if (!paths || paths->empty()) return text;
  auto remove = [&text](const std::string& path) {
    if (auto removed = jsonpath::Delete(text, path)) text = std::move(*removed);
  };
  // Parsed from the caller's document rather than from text, which the removals replace. Deleting
  // a member inside an element shifts no index, so the first count stays right.
  const auto whole = jsonpath::Parse(document);
  if (whole.is_array()) {
    const std::size_t count = whole.array().size();
    for (std::size_t i = 0; i < count; ++i) {
      for (const auto& path : *paths) remove(Sprintf("%d.%s", i, path));
    }
  } else {
    for (const auto& path : *paths) remove(path);
  }
  return text;
}

// Picks the setter by the value's type, so that true stays a boolean and a string stays quoted at
// the new path.
Result<std::string> jsonSet(std::string_view document, std::string_view path, const jsonpath::Value& value) {
  switch (value.type) {
    case jsonpath::Type::Null:
      return jsonpath::Set(document, path, "null");
    case jsonpath::Type::False:
      return jsonpath::SetBool(document, path, false);
    case jsonpath::Type::True:
      return jsonpath::SetBool(document, path, true);
    case jsonpath::Type::Number: {
      // A number with no plain form leaves the document unchanged instead of failing.
      const auto number = corvane::pkg::share::utils::PlainFloat(value.number());
      if (!number) return std::string(document);
      return jsonpath::Set(document, path, std::string_view(*number));
    }
    case jsonpath::Type::String:
      return jsonpath::SetString(document, path, value.str());
    case jsonpath::Type::JSON: {
      // Decoded and encoded again, so the inserted part has the encoder's form; if it cannot be
      // decoded, the document comes back unchanged.
      auto decoded = DecodeJSON(value.raw);
      if (!decoded) return std::string(document);
      return jsonpath::Set(document, path, std::string_view(EncodeJSON(*decoded)));
    }
  }
  return std::string(document);
}

Result<std::string> edge2CloudJSON(std::string_view source, const RelativePath& path) {
  if (path.Source.empty()) {
    auto decoded = DecodeJSON(source);
    // Source text that is not valid JSON is reported as null, not as an error.
    const std::string raw = decoded ? EncodeJSON(*decoded) : "null";
    return jsonpath::Set("{}", path.ReportedPath, std::string_view(raw));
  }
  const auto value = jsonpath::Get(source, path.Source);
  if (!value.exists) return Fail(Sprintf("path:%s, result empty", path.Source));
  return jsonSet("{}", path.ReportedPath, value);
}

// The reverse direction: from {"wan":{"name":"x"}} the path wan yields {"name":"x"}. With a
// Source, that value is wrapped in a new object at the Source path instead.
Result<std::string> cloud2EdgeJSON(std::string_view desired, const RelativePath& path) {
  const auto value = jsonpath::Get(desired, path.DesiredPath);
  if (!value.exists) return Fail(Sprintf("path:%s, result empty", path.DesiredPath));
  if (!path.Source.empty()) return jsonSet("{}", path.Source, value);
  return value.str();
}

// Returns the body to write and the text to compare it with. Current {"name":"y","mtu":1500} and
// payload {"name":"x"} give a body with mtu 1500 and name x, so members the document leaves out
// keep their values.
std::pair<std::string, std::string> genDesiredPayload(const internal::task::ContextPtr& context,
                                                      const internal::util::Entry& log, const Property& property,
                                                      const std::string& payload) {
  // Only objects can be merged; anything else replaces the whole value and needs no read.
  if (!IsObjectText(payload)) return {payload, "{}"};
  auto current = restGet(context, property.Source);
  if (!current) {
    log.Error("get source(api) failed when make generate payload, error: " + current.error().message());
    // When the read fails the payload goes out unmerged, and "{}" makes it count as changed unless
    // it is an empty object itself.
    return {payload, "{}"};
  }
  if (!IsObjectText(*current)) return {payload, "{}"};
  auto base = DecodeJSON(*current);
  auto laid = DecodeJSON(payload);
  if (!base || !laid) {
    const Error& error = !base ? base.error() : laid.error();
    log.Error("merge desired payload failed, error: " + error.message());
    return {payload, *current};
  }
  // The merge changes base in place, so base is encoded as the body only after it succeeds.
  if (auto merged = mergeJSON(*base, *laid, MergeMode::Replace); !merged) {
    log.Error("merge desired payload failed, error: " + merged.error().message());
    return {payload, *current};
  }
  std::string body = EncodeJSON(*base);
  log.Debugf("property:%s new desired payload:%s", property.Name, internal::util::RedactJSON(body));
  return {std::move(body), std::move(*current)};
}

nlohmann::json listNotSupport(std::string_view desired, const std::optional<Selection>& selection) {
  nlohmann::json result = nlohmann::json::object();
  auto covered = [&selection](const std::string& key) {
    if (!selection) return false;
    for (const auto& [table, properties] : *selection) {
      if (!properties) continue;
      for (const auto& [name, paths] : *properties) {
        if (!paths) continue;
        for (const auto& path : *paths) {
          // One path covers its whole top-level key: with wan.ipv4 selected, wan counts as
          // supported whatever else it holds.
          if (FirstSegment(path.DesiredPath) == key) return true;
        }
      }
    }
    return false;
  };
  auto consider = [&](const std::string& key) {
    if (!covered(key)) result[key] = "Not Support";
  };
  const auto document = jsonpath::Parse(desired);
  if (document.is_object()) {
    document.for_each([&](const jsonpath::Value& key, const jsonpath::Value&) { consider(key.str()); });
  } else if (document.is_array()) {
    // Array elements have no key and share the empty one, so many elements still give one entry
    // and an empty array gives none.
    for (std::size_t i = 0, n = document.array().size(); i < n; ++i) consider("");
  } else {
    consider("");
  }
  return result;
}

// Checks that each selected property exists in a table of the same name and stops at the first
// that does not. Absent levels of the selection pass.
Result<> validateSelections(const std::optional<Selection>& selection,
                            const std::optional<std::vector<PropertyTable>>& tables) {
  if (!selection) return {};
  for (const auto& [table_name, properties] : *selection) {
    if (!properties) continue;
    for (const auto& [property_name, paths] : *properties) {
      bool found = false;
      // Absent tables act as an empty list, so any property selected then fails. The search goes
      // on past a table that lacks the property, since another may bear the same name.
      for (const auto& table : tables.value_or(std::vector<PropertyTable>{})) {
        if (table.Name != table_name || !table.Properties) continue;
        for (const auto& property : *table.Properties) {
          if (property.Name == property_name) {
            found = true;
            break;
          }
        }
        if (found) break;
      }
      if (!found) return Fail(Sprintf("invalid selection[%s:%s]", table_name, property_name));
    }
  }
  return {};
}

}  // namespace voq::plugin::devicedb
