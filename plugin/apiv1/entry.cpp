/*
 * Turns a request payload into an APIv1Entry and checks it. The text passes through stages, and a
 * failure in one keeps the next from running: decoding to JSON, DecodeEntry for the members and
 * their types, Validate for the path and method, and last the header names and values. DecodeEntry
 * applies none of the later rules, so a caller that uses it alone can accept an entry without a
 * method.
 */
#include "plugin/apiv1/entry.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "corvane/pkg/share/utils/json.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::plugin::apiv1 {
namespace {

using corvane::pkg::share::utils::KindName;
using internal::base::EqualFold;
using nlohmann::json;

// Compared exactly, so "get" fails the oneof rule although "GET" passes.
constexpr std::array<std::string_view, 5> kMethods = {"PATCH", "POST", "PUT", "GET", "DELETE"};

Error FieldError(const json& value, std::string_view field, std::string_view type) {
  return internal::gofmt::Errorf("json: cannot unmarshal %s into Go struct field APIv1Entry.%s of type %s",
                                 KindName(value), field, type);
}

Result<> Text(const json& value, std::string& field, std::string_view name) {
  // A null leaves the field's earlier value in place.
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(FieldError(value, name, "string"));
  field = value.get<std::string>();
  return {};
}

Result<> HeaderList(const json& value, std::vector<std::map<std::string, std::string>>& headers) {
  if (value.is_null()) return {};
  if (!value.is_array()) return std::unexpected(FieldError(value, "headers", "[]map[string]string"));
  // A payload can hold both "headers" and "Headers"; the later one replaces the list instead of
  // adding to it.
  headers.clear();
  for (const auto& element : value) {
    auto& header = headers.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) return std::unexpected(FieldError(element, "headers", "map[string]string"));
    for (const auto& [name, text] : element.items()) {
      if (text.is_null()) {
        // Naming the key creates it with an empty text, which APIV1Validator later refuses.
        header[name];
        continue;
      }
      if (!text.is_string()) return std::unexpected(FieldError(text, "headers", "string"));
      header[name] = text.get<std::string>();
    }
  }
  return {};
}

// One line per field that breaks a rule, the first rule it breaks, as a struct validator words it.
Result<> Validate(const APIv1Entry& entry) {
  std::string lines;
  auto fail = [&](std::string_view field, std::string_view rule) {
    if (!lines.empty()) lines += "\n";
    lines += internal::gofmt::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag",
                                      "APIv1Entry." + std::string(field), field, rule);
  };
  if (entry.Path.empty()) fail("Path", "required");
  // A method gets one line at most: an empty one fails "required" and is not tested against the
  // list.
  if (entry.Method.empty()) {
    fail("Method", "required");
  } else if (std::ranges::find(kMethods, entry.Method) == kMethods.end()) {
    fail("Method", "oneof");
  }
  if (!lines.empty()) return Fail(lines);
  return {};
}

}  // namespace

Result<> DecodeEntry(const json& value, APIv1Entry& entry) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return std::unexpected(
        internal::gofmt::Errorf("json: cannot unmarshal %s into Go value of type apiv1.APIv1Entry", KindName(value)));
  }
  for (const auto& [key, member] : value.items()) {
    // Starts as a success, so a member with another name is ignored.
    Result<> read;
    if (EqualFold(key, "path")) {
      read = Text(member, entry.Path, "path");
    } else if (EqualFold(key, "method")) {
      read = Text(member, entry.Method, "method");
    } else if (EqualFold(key, "headers")) {
      read = HeaderList(member, entry.Headers);
    }
    if (!read) return read;
  }
  return {};
}

Result<> APIV1Validator(std::string_view payload, APIv1Entry& entry) {
  auto decoded = corvane::pkg::share::utils::DecodeJSON(payload);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto read = DecodeEntry(*decoded, entry); !read) return read;
  // The field rules come before the header check, so a payload with a bad method and an empty
  // header value reports only the method.
  if (auto valid = Validate(entry); !valid) return valid;
  for (const auto& header : entry.Headers) {
    for (const auto& [name, value] : header) {
      if (name.empty() || value.empty()) return Fail("invalid headers input");
    }
  }
  return {};
}

}  // namespace voq::plugin::apiv1
