#pragma once
// The tag definition and access records that the tag hub's HTTP modules accept and validate.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/model/json_value.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::vartek {
class Tagf;
}

namespace voq::corvane::pellix::model {

// What providers return for a tag that does not exist; the basic module compares against it.
inline const Error ErrTagNotExist("tag not exist");

// The definition of a tag.
struct Tag {
  std::string PrvdName;        // "prvdName"
  std::string SrcName;         // "srcName"
  std::string TagName;         // "tagName"
  std::string DataType;        // "dataType": "uint8" ... "raw", not "bytearray"
  std::uint32_t DataSize = 0;  // "dataSize": at most 4000 when not 0
  std::string DataUnit;        // "dataUnit"
  std::string Access;          // "access": "r", "w" or "rw"

  bool operator==(const Tag&) const = default;
};

// A system tag: a Tag with a publishing period and a default value.
struct SystemTag : Tag {
  std::uint64_t Duration = 0;  // "duration", milliseconds; left out when 0
  JsonValue Default;           // "default"; left out when null

  bool operator==(const SystemTag&) const = default;
};

// A read or write request for one tag.
struct AccessData {
  std::string Prvd;             // "prvdName"
  std::string Source;           // "srcName"
  std::string Tag;              // "tagName"
  std::uint64_t Timestamp = 0;  // "ts"
  std::string DataType;         // "dataType", optional
  JsonValue DataValue;          // "dataValue", optional (null when absent)

  bool operator==(const AccessData&) const = default;
};

struct AccessMethod {
  std::string Method;  // "Method"
  AccessData Data;     // "Data"

  bool operator==(const AccessMethod&) const = default;
};

struct Tags {
  // "data": required, so a missing or null list fails validation (an empty one passes).
  std::optional<std::vector<Tag>> List;

  bool operator==(const Tags&) const = default;
};

// A system tag's publishing hook: the tag client, the topics, the period in milliseconds and the
// context that ends it.
using SystemTagHookFunc = std::function<void(vartek::Tagf* client, const std::vector<std::string>& topics,
                                             std::uint64_t period, const voq::internal::task::ContextPtr& context)>;

// Decoding from a JSON value (numbers kept as text, see JsonValue::Parse): a member of the wrong
// kind is an error; missing members keep their defaults.
[[nodiscard]] Result<Tag> DecodeTag(const JsonValue& json);
[[nodiscard]] Result<SystemTag> DecodeSystemTag(const JsonValue& json);
[[nodiscard]] Result<AccessData> DecodeAccessData(const JsonValue& json);
[[nodiscard]] Result<AccessMethod> DecodeAccessMethod(const JsonValue& json);
[[nodiscard]] Result<Tags> DecodeTags(const JsonValue& json);

// JSON text with the members in field order.
[[nodiscard]] std::string ToJSON(const Tag& tag);
[[nodiscard]] std::string ToJSON(const SystemTag& tag);
[[nodiscard]] std::string ToJSON(const AccessData& data);
[[nodiscard]] std::string ToJSON(const AccessMethod& method);
[[nodiscard]] std::string ToJSON(const Tags& tags);

// The field rules of each record; the error lists every failed field.
[[nodiscard]] Result<> Validate(const Tag& tag);
[[nodiscard]] Result<> Validate(const SystemTag& tag);
[[nodiscard]] Result<> Validate(const AccessData& data);
[[nodiscard]] Result<> Validate(const AccessMethod& method);
[[nodiscard]] Result<> Validate(const Tags& tags);

}  // namespace voq::corvane::pellix::model
