#pragma once
// The wire forms of the tag hub's monitor calls as the tag input makes them: the read path of one
// source, the body that switches system tags on or off, and the read's answer.
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/messages/tagservice/tagf_response.h"

namespace voq::internal::messages::tags {

// "tags/monitor/" + provider + "/" + source + "?tags=" + the names joined with ",". The names come
// from group configurations: provider and source are escaped as path segments and each tag name as
// a query value, so that no name can add a segment or a query member to the request.
[[nodiscard]] std::string ReadPath(std::string_view provider, std::string_view source,
                                   const std::vector<std::string>& tag_names);

// {"id": origin with every ":" as "_", "list": {"system": {source: [tags...]}}}; a source without
// tags gives "list" {"system": {}}.
[[nodiscard]] std::string SystemTagsBody(std::string_view origin, std::string_view source,
                                         const std::vector<std::string>& tag_names);

// The records under "data" of a read's answer {"data": [...], "count": n}. An error (the decoder's
// text) for a body that is not such an object; an absent or null "data" gives no records.
[[nodiscard]] Result<std::vector<tagservice::TagfResponse>> DecodeReadAnswer(std::string_view body);

}  // namespace voq::internal::messages::tags
