/*
 * Turns twin settings and their parts into JSON and back, and finds the paths selected for a
 * property. The ToJSON overloads build ordered objects, so members come out in the order they are
 * assigned, and CompactText or IndentedText makes the final text. Decoding goes through Reader,
 * whose functions call one another down the tree, fill the caller's object in place and stop at
 * the first error, which is passed up unchanged. Null and empty lists stay apart in both
 * directions: null is an optional without a value, [] an empty vector.
 */
#include "plugin/devicedb/setting.h"

#include <cctype>

#include "corvane/pkg/share/utils/json.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::plugin::devicedb {
namespace {

using internal::base::EqualFold;
using nlohmann::json;
using nlohmann::ordered_json;

// No list becomes null and an empty list [], the two states that Reader::Strings tells apart when
// reading.
ordered_json Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& text : *list) out.push_back(text);
  return out;
}

ordered_json ToJSON(const API& api) {
  ordered_json out = ordered_json::object();
  out["path"] = api.Path;
  out["method"] = api.Method;
  return out;
}

// Both API members are written even when empty, as objects with an empty path and method, so a
// reader finds all five keys.
ordered_json ToJSON(const Property& property) {
  ordered_json out = ordered_json::object();
  out["name"] = property.Name;
  out["eventKey"] = property.EventKey;
  out["desired"] = ToJSON(property.Desired);
  out["source"] = ToJSON(property.Source);
  out["sourceFilter"] = Strings(property.SourceFilter);
  return out;
}

ordered_json ToJSON(const PropertyTable& table) {
  ordered_json out = ordered_json::object();
  out["name"] = table.Name;
  if (!table.Properties) {
    out["properties"] = nullptr;
  } else {
    out["properties"] = ordered_json::array();
    for (const auto& property : *table.Properties) out["properties"].push_back(ToJSON(property));
  }
  return out;
}

// Decodes records the way the agent's peers have always read them; `where` is the dotted key path
// of the value being read, for the error text.
class Reader {
 public:
  // Names the innermost record, then the key path from the top, without list positions. A wrong
  // "path" under "desired" in a whole setting is reported as
  // API.properties.properties.desired.path: the first "properties" is the table list, the second
  // the property list of a table.
  static Error FieldError(const json& value, std::string_view record, const std::string& where, std::string_view type) {
    return internal::gofmt::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                                   corvane::pkg::share::utils::KindName(value), record, where, type);
  }
  // For a value that has no field to name: the whole text, an element of the table list, or a
  // value inside the selection maps.
  static Error ValueError(const json& value, std::string_view type) {
    return internal::gofmt::Errorf("json: cannot unmarshal %s into Go value of type %s",
                                   corvane::pkg::share::utils::KindName(value), type);
  }

  // Calls fn(field index, value) for each member that names one of the fields; an exact name wins,
  // otherwise the first field equal regardless of case.
  template <class Fn>
  static Result<> Members(const json& object, std::initializer_list<std::string_view> fields, Fn&& fn) {
    // An nlohmann::json object is walked in byte order of its keys, not in the order of the text.
    // If "Name" and "name" are both present, both reach the field "name", and the lower-case one
    // comes last and wins.
    for (const auto& [key, value] : object.items()) {
      int found = -1;
      int index = 0;
      for (const auto field : fields) {
        if (field == key) {
          found = index;
          break;
        }
        ++index;
      }
      // The second pass runs only when no field has exactly this name. Doing both tests in one
      // pass could let an earlier field that differs in case take a key that belongs to a later
      // one.
      if (found < 0) {
        index = 0;
        for (const auto field : fields) {
          if (EqualFold(field, key)) {
            found = index;
            break;
          }
          ++index;
        }
      }
      // Unknown keys are skipped without an error, so they are also absent when the record is
      // written again.
      if (found < 0) continue;
      // The callback gets the name from the field list, not the key as typed: "ENABLE" is reported
      // as "enable". The index it gets is the position in that list.
      if (auto read = fn(found, value, *(fields.begin() + found)); !read) return read;
    }
    return {};
  }

  // A text or a switch of a setting must be one: null, like any value of another type, is refused
  // rather than read as empty or false (a null "enable" would switch the twin off).
  static Result<> Text(const json& value, std::string& out, std::string_view record, const std::string& where) {
    if (!value.is_string()) return std::unexpected(FieldError(value, record, where, "string"));
    out = value.get<std::string>();
    return {};
  }

  static Result<> Bool(const json& value, bool& out, std::string_view record, const std::string& where) {
    if (!value.is_boolean()) return std::unexpected(FieldError(value, record, where, "bool"));
    out = value.get<bool>();
    return {};
  }

  static Result<> Api(const json& value, API& out, const std::string& where) {
    // Null is accepted and leaves the record as it was, which for a new Property means an empty
    // path and method.
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(FieldError(value, "Property", where, "devicedb.API"));
    return Members(value, {"path", "method"}, [&](int field, const json& member, std::string_view key) {
      const std::string at = where + "." + std::string(key);
      // Field 0 is "path"; the only other index Members can pass here is 1, "method".
      return field == 0 ? Text(member, out.Path, "API", at) : Text(member, out.Method, "API", at);
    });
  }

  static Result<> Strings(const json& value, std::optional<std::vector<std::string>>& out, std::string_view record,
                          const std::string& where) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_array()) return std::unexpected(FieldError(value, record, where, "[]string"));
    // Created before the loop, so that [] gives an empty list rather than none.
    out.emplace();
    for (const auto& element : value) {
      std::string text;
      // Null is allowed for the list but not for an element: ["a", null] is refused, and the error
      // names the list without the position.
      if (auto read = Text(element, text, record, where); !read) return read;
      out->push_back(std::move(text));
    }
    return {};
  }

  static Result<> PropertyRecord(const json& value, Property& out, const std::string& where) {
    // A null element is no error: the caller still appends a Property with its default members, so
    // the list keeps its length.
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(FieldError(value, "PropertyTable", where, "devicedb.Property"));
    // The case numbers below are positions in this list, and the last name falls to default.
    // Adding or moving a name means changing the switch with it.
    return Members(value, {"name", "eventKey", "desired", "source", "sourceFilter"},
                   [&](int field, const json& member, std::string_view key) -> Result<> {
                     const std::string at = where + "." + std::string(key);
                     switch (field) {
                       case 0:
                         return Text(member, out.Name, "Property", at);
                       case 1:
                         return Text(member, out.EventKey, "Property", at);
                       case 2:
                         return Api(member, out.Desired, at);
                       case 3:
                         return Api(member, out.Source, at);
                       default:
                         return Strings(member, out.SourceFilter, "Property", at);
                     }
                   });
  }

  static Result<> Table(const json& value, PropertyTable& out, const std::string& where) {
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(ValueError(value, "devicedb.PropertyTable"));
    return Members(value, {"name", "properties"}, [&](int field, const json& member, std::string_view key) -> Result<> {
      // The path is empty when the table list is the whole text, as for DecodePropertyTables. The
      // property list is then called "properties", and inside a setting "properties.properties".
      const std::string at = where.empty() ? std::string(key) : where + "." + std::string(key);
      if (field == 0) return Text(member, out.Name, "PropertyTable", at);
      if (member.is_null()) {
        out.Properties.reset();
        return {};
      }
      if (!member.is_array()) return std::unexpected(FieldError(member, "PropertyTable", at, "[]devicedb.Property"));
      // Starts a new list, so if keys such as "Properties" and "properties" both occur, the later
      // one replaces the earlier instead of adding to it.
      out.Properties.emplace();
      for (const auto& element : member) {
        Property property;
        if (auto read = PropertyRecord(element, property, at); !read) return read;
        out.Properties->push_back(std::move(property));
      }
      return {};
    });
  }

  // Serves both the "properties" member of a setting and a text that is the list itself; an empty
  // path marks the second case. Null clears the list, and a null element becomes a table with
  // default members.
  static Result<> Tables(const json& value, std::optional<std::vector<PropertyTable>>& out, const std::string& where) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_array()) {
      // At the top there is no field to name, so the error speaks of the value alone.
      if (where.empty()) return std::unexpected(ValueError(value, "[]devicedb.PropertyTable"));
      return std::unexpected(FieldError(value, "Setting", where, "[]devicedb.PropertyTable"));
    }
    out.emplace();
    for (const auto& element : value) {
      PropertyTable table;
      if (auto read = Table(element, table, where); !read) return read;
      out->push_back(std::move(table));
    }
    return {};
  }

  static Result<> Path(const json& value, RelativePath& out, const std::string& where) {
    if (value.is_null()) return {};
    if (!value.is_object()) return std::unexpected(ValueError(value, "devicedb.RelativePath"));
    return Members(value, {"urlModePath", "source", "reportedPath", "desiredPath"},
                   [&](int field, const json& member, std::string_view key) -> Result<> {
                     const std::string at = where.empty() ? std::string(key) : where + "." + std::string(key);
                     switch (field) {
                       case 0:
                         // This is the only member of a path that may be null. Null means the same
                         // as a missing key, no value, while "" is kept as a value of its own.
                         if (member.is_null()) {
                           out.URLModePath.reset();
                           return {};
                         }
                         // Text needs a string to write into, so the value is created first. If
                         // the member has the wrong type, the error ends the whole decoding.
                         out.URLModePath.emplace();
                         return Text(member, *out.URLModePath, "RelativePath", at);
                       case 1:
                         return Text(member, out.Source, "RelativePath", at);
                       case 2:
                         return Text(member, out.ReportedPath, "RelativePath", at);
                       default:
                         return Text(member, out.DesiredPath, "RelativePath", at);
                     }
                   });
  }

  // Reads two nested maps, table name to property name to list of paths. Null is allowed at each
  // level and stays distinct from an empty map or list: {"t":null} keeps the key "t" without a
  // map, {"t":{}} keeps it with an empty one.
  static Result<> Selections(const json& value, std::optional<Selection>& out, const std::string& where) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    if (!value.is_object()) {
      if (where.empty()) return std::unexpected(ValueError(value, "devicedb.Selection"));
      return std::unexpected(FieldError(value, "Setting", where, "devicedb.Selection"));
    }
    out.emplace();
    for (const auto& [table_name, properties] : value.items()) {
      // Indexing creates the entry before the value is examined, so a table given as null still
      // keeps its key.
      PropertySelection& table = (*out)[table_name];
      if (properties.is_null()) {
        table.reset();
        continue;
      }
      if (!properties.is_object()) {
        return std::unexpected(ValueError(properties, "map[string][]devicedb.RelativePath"));
      }
      if (!table) table.emplace();
      for (const auto& [property_name, paths] : properties.items()) {
        // As with the tables, the key is entered first and survives a null list.
        PathList& list = (*table)[property_name];
        if (paths.is_null()) {
          list.reset();
          continue;
        }
        if (!paths.is_array()) return std::unexpected(ValueError(paths, "[]devicedb.RelativePath"));
        list.emplace();
        for (const auto& element : paths) {
          RelativePath path;
          // The path starts empty because the table and property names are data, not fields: a
          // wrong "source" is reported as RelativePath.source, whichever property it belongs to.
          if (auto read = Path(element, path, ""); !read) return read;
          list->push_back(std::move(path));
        }
      }
    }
    return {};
  }
};

Result<json> Parse(std::string_view text) {
  return corvane::pkg::share::utils::DecodeJSON(text);
}

}  // namespace

// Returns nullptr alike for no selection, an unknown or null table, an unknown or null property,
// and an empty list, so a caller that gets a pointer has at least one path. The pointer leads into
// the selection itself and is valid only while that is neither changed nor destroyed.
const std::vector<RelativePath>* SelectedPaths(const std::optional<Selection>& selection, std::string_view table,
                                               std::string_view property) {
  if (!selection) return nullptr;
  const auto found_table = selection->find(std::string(table));
  if (found_table == selection->end() || !found_table->second) return nullptr;
  const auto found = found_table->second->find(std::string(property));
  if (found == found_table->second->end() || !found->second || found->second->empty()) return nullptr;
  return &*found->second;
}

ordered_json ToJSON(const RelativePath& path) {
  ordered_json out = ordered_json::object();
  // Left out rather than written as null when there is no value; Reader::Path reads both forms the
  // same way.
  if (path.URLModePath) out["urlModePath"] = *path.URLModePath;
  out["source"] = path.Source;
  out["reportedPath"] = path.ReportedPath;
  out["desiredPath"] = path.DesiredPath;
  return out;
}

ordered_json ToJSON(const URLProperity& state) {
  ordered_json out = ordered_json::object();
  out["status"] = state.Status;
  out["version"] = state.Version;
  out["desiredURL"] = state.DesiredURL;
  out["reportedURL"] = state.ReportedURL;
  return out;
}

ordered_json ToJSON(const std::optional<std::vector<PropertyTable>>& tables) {
  if (!tables) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& table : *tables) out.push_back(ToJSON(table));
  return out;
}

ordered_json ToJSON(const std::optional<Selection>& selection) {
  if (!selection) return nullptr;
  // std::map keeps the keys in ascending byte order, as the form wants them.
  ordered_json out = ordered_json::object();
  for (const auto& [table_name, properties] : *selection) {
    // Null tables, and null lists below, are written back as null, so decoding and encoding a
    // selection keeps its keys.
    if (!properties) {
      out[table_name] = nullptr;
      continue;
    }
    ordered_json table = ordered_json::object();
    for (const auto& [property_name, paths] : *properties) {
      if (!paths) {
        table[property_name] = nullptr;
        continue;
      }
      ordered_json list = ordered_json::array();
      for (const auto& path : *paths) list.push_back(ToJSON(path));
      table[property_name] = std::move(list);
    }
    out[table_name] = std::move(table);
  }
  return out;
}

// The keys are read back through the field list in DecodeSetting, so a key renamed here must be
// renamed there, or the stored value would be skipped as unknown.
ordered_json ToJSON(const Setting& setting) {
  ordered_json out = ordered_json::object();
  out["properties"] = ToJSON(setting.Properties);
  out["selections"] = ToJSON(setting.Selections);
  out["connectionID"] = setting.ConnectionID;
  out["enable"] = setting.Enable;
  out["SkipFirstComplete"] = setting.SkipFirstComplete;
  return out;
}

// An indent of -1 puts everything on one line. With the replace handler, bytes that are not valid
// UTF-8 become U+FFFD, where the default handler would throw. The escaping works on the finished
// text.
std::string CompactText(const ordered_json& value) {
  return internal::gofmt::HTMLEscapeJSON(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The same as CompactText, but spread over lines with two spaces for each level.
std::string IndentedText(const ordered_json& value) {
  return internal::gofmt::HTMLEscapeJSON(value.dump(2, ' ', false, json::error_handler_t::replace));
}

// Members missing from the text keep the defaults of Setting, and a text of null gives a setting
// made of defaults only. The connection id is read as any text; putConfiguration checks its form.
Result<Setting> DecodeSetting(std::string_view text) {
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  Setting setting;
  if (value->is_null()) return setting;
  if (!value->is_object()) return std::unexpected(Reader::ValueError(*value, "devicedb.Setting"));
  auto read = Reader::Members(*value, {"properties", "selections", "connectionID", "enable", "SkipFirstComplete"},
                              [&](int field, const json& member, std::string_view key) -> Result<> {
                                // The key starts the dotted path that the nested readers extend
                                // for their error texts.
                                const std::string at(key);
                                switch (field) {
                                  case 0:
                                    return Reader::Tables(member, setting.Properties, at);
                                  case 1:
                                    return Reader::Selections(member, setting.Selections, at);
                                  case 2:
                                    return Reader::Text(member, setting.ConnectionID, "Setting", at);
                                  case 3:
                                    return Reader::Bool(member, setting.Enable, "Setting", at);
                                  default:
                                    return Reader::Bool(member, setting.SkipFirstComplete, "Setting", at);
                                }
                              });
  // The partly filled setting is dropped on an error, so a caller gets a whole setting or none.
  if (!read) return std::unexpected(read.error());
  return setting;
}

// A successful result may still hold no list: the text null gives an empty optional, [] an empty
// vector. Callers must test the result and the optional separately.
Result<std::optional<std::vector<PropertyTable>>> DecodePropertyTables(std::string_view text) {
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  std::optional<std::vector<PropertyTable>> tables;
  if (auto read = Reader::Tables(*value, tables, ""); !read) return std::unexpected(read.error());
  return tables;
}

// As with the tables, a text of null succeeds and gives no selection, while {} gives an empty one.
Result<std::optional<Selection>> DecodeSelection(std::string_view text) {
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  std::optional<Selection> selection;
  if (auto read = Reader::Selections(*value, selection, ""); !read) return std::unexpected(read.error());
  return selection;
}

// Takes a value that is already parsed. A null or {} gives an empty state, and unknown members are
// skipped, but a member that is present and not null must be a text: {"version":3} is refused,
// {"version":"3"} accepted.
Result<URLProperity> DecodeURLProperity(const json& value) {
  URLProperity state;
  if (value.is_null()) return state;
  if (!value.is_object()) return std::unexpected(Reader::ValueError(value, "devicedb.URLProperity"));
  auto read = Reader::Members(value, {"status", "version", "desiredURL", "reportedURL"},
                              [&](int field, const json& member, std::string_view key) -> Result<> {
                                // The cloud's desired document, no setting: null leaves a member empty.
                                if (member.is_null()) return {};
                                const std::string at(key);
                                switch (field) {
                                  case 0:
                                    return Reader::Text(member, state.Status, "URLProperity", at);
                                  case 1:
                                    return Reader::Text(member, state.Version, "URLProperity", at);
                                  case 2:
                                    return Reader::Text(member, state.DesiredURL, "URLProperity", at);
                                  default:
                                    return Reader::Text(member, state.ReportedURL, "URLProperity", at);
                                }
                              });
  if (!read) return std::unexpected(read.error());
  return state;
}

}  // namespace voq::plugin::devicedb
