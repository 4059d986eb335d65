/*
 * Turns provider, source and tag names into the read path and the switch body sent to the tag hub,
 * and turns the hub's answer to a read back into records. The three functions share no state and
 * can be called in any order. Building cannot report an error, while decoding hands back either
 * the complete list or an error text, not a partial list.
 */
#include "internal/messages/tags/pellix_response.h"

#include <nlohmann/json.hpp>

#include "internal/util/path_escape.h"
#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"
#include "internal/messages/tagservice/json_decode.h"
#include "internal/gofmt/json_encode.h"
#include "internal/messages/tagservice/tag_entry.h"

namespace voq::internal::messages::tags {
namespace {

using internal::util::EscapeSegment;
namespace utils = corvane::pkg::share::utils;

}  // namespace

// Only the separators are written raw. The names "A" and "t,2" become "A,t%2C2", so the comma
// between names stays distinct from one inside a name.
std::string ReadPath(std::string_view provider, std::string_view source, const std::vector<std::string>& tag_names) {
  std::string path = "tags/monitor/" + EscapeSegment(provider) + "/" + EscapeSegment(source) + "?tags=";
  for (std::size_t i = 0; i < tag_names.size(); ++i) {
    if (i > 0) path += ',';
    path += EscapeSegment(tag_names[i]);
  }
  return path;
}

std::string SystemTagsBody(std::string_view origin, std::string_view source,
                           const std::vector<std::string>& tag_names) {
  std::string id(origin);
  // The id goes out without colons: "message-group:voq-1:2" is sent as "message-group_voq-1_2".
  for (char& c : id) {
    if (c == ':') c = '_';
  }
  nlohmann::json system = nlohmann::json::object();
  // Without tags the source key is left out, rather than sent with an empty array.
  if (!tag_names.empty()) system[std::string(source)] = tag_names;
  nlohmann::json body = nlohmann::json::object();
  body["id"] = id;
  body["list"] = {{tagservice::kSystemProvider, std::move(system)}};
  return gofmt::EncodeJSON(body);
}

Result<std::vector<tagservice::TagfResponse>> DecodeReadAnswer(std::string_view body) {
  // With exceptions switched off, malformed text yields a discarded value to test for.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded()) {
    // This second decoding runs for its error text; the fixed message covers a body that only the
    // first parser rejects.
    auto decoded = utils::DecodeJSON(body);
    return Fail(decoded ? "invalid JSON text" : decoded.error().message());
  }
  std::vector<tagservice::TagfResponse> records;
  if (answer.is_null()) return records;
  if (!answer.is_object()) {
    return Fail(
        gofmt::Sprintf("json: cannot unmarshal %s into Go value of type helper.RespBody", utils::KindName(answer)));
  }
  for (const auto& [key, member] : answer.items()) {
    // A null member counts as absent, whatever its key.
    if (member.is_null()) continue;
    if (tagservice::KeyIs(key, "count")) {
      // The count is checked for its type and then dropped, so {"count":3} without data still
      // gives no records.
      if (auto count = tagservice::ReadInt(member, "RespBody.count"); !count) return std::unexpected(count.error());
    } else if (tagservice::KeyIs(key, "data")) {
      if (!member.is_array()) {
        return std::unexpected(tagservice::TypeError(member, "RespBody.data", "[]tagservice.TagfResponse"));
      }
      // More than one key can match "data"; a later match replaces the records of an earlier one
      // instead of adding to them.
      records.clear();
      records.reserve(member.size());
      for (const auto& element : member) {
        auto record = tagservice::TagfResponseFromJSON(element);
        // One bad element fails the whole answer, including the records already decoded.
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
      }
    }
  }
  return records;
}

}  // namespace voq::internal::messages::tags
