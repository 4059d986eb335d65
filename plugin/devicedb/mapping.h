#pragma once
// The twin plugin's stateless functions: one property's endpoint read and written on the
// platform's application API, source filters, the mapping of values between a property's source
// document and the twin's documents, desired bodies, unsupported desired keys and the check of a
// selection against the property tables.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/jsonpath/value.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "plugin/devicedb/setting.h"

namespace voq::plugin::devicedb {

// The current value of a source (always GET), as the text of the answer's "data". The call ends
// with the context (its owner's life), and has no time limit of its own.
[[nodiscard]] Result<std::string> restGet(const internal::task::ContextPtr& context, const API& api);
// One desired write with the endpoint's method; the text of the answer's "data".
[[nodiscard]] Result<std::string> restSet(const internal::task::ContextPtr& context, const API& api,
                                          std::string_view body);

// The document without the members at the paths (on an array, without them in each element).
[[nodiscard]] std::string filter(std::string_view document, const std::optional<std::vector<std::string>>& paths);

// Writes a read value at the path, by its kind: null, booleans, numbers (as doubles), texts, and
// objects and arrays in their encoded form.
[[nodiscard]] Result<std::string> jsonSet(std::string_view document, std::string_view path,
                                          const internal::jsonpath::Value& value);

// The reported fragment of a source document along one path.
[[nodiscard]] Result<std::string> edge2CloudJSON(std::string_view source, const RelativePath& path);
// The desired fragment in the shape of the source along one path.
[[nodiscard]] Result<std::string> cloud2EdgeJSON(std::string_view desired, const RelativePath& path);

// The body of a desired write (the current value with the payload laid over it) and the current
// value it was built on ("{}" when none was read).
[[nodiscard]] std::pair<std::string, std::string> genDesiredPayload(const internal::task::ContextPtr& context,
                                                                    const internal::util::Entry& log,
                                                                    const Property& property,
                                                                    const std::string& payload);

// The top-level desired keys that no path of the selection covers, each as "Not Support".
[[nodiscard]] nlohmann::json listNotSupport(std::string_view desired, const std::optional<Selection>& selection);

// None when every table and property that the selection names exists in the tables.
[[nodiscard]] Result<> validateSelections(const std::optional<Selection>& selection,
                                          const std::optional<std::vector<PropertyTable>>& tables);

}  // namespace voq::plugin::devicedb
