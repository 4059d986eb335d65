#pragma once
// The checks that every group passes before the uploader stores and starts it, the normalisation
// of a single group, and the decoding of the group files.
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/messages/group/conf_entry.h"

namespace voq::plugin::message {

using internal::messages::group::ConfEntry;

// The group numbers that fit the message ids: from 92 on, id * 10^17 plus the counter leaves the
// signed 64-bit range (from 93 on always), and the cloud could not tell the groups' messages apart.
inline constexpr std::int64_t kMaxGroupID = 91;
[[nodiscard]] constexpr bool ValidGroupID(std::int64_t id) {
  return id >= 0 && id <= kMaxGroupID;
}

// Decodes a JSON array of groups (null reads as none), as a group file holds it. A group with a size,
// time or interval below 0 fails the whole list, with the field rule's line that names it: such a
// file is not run.
[[nodiscard]] Result<std::vector<ConfEntry>> DecodeGroupList(std::string_view text);

// Checks one group's JSON text and returns it normalised; the first failure is the error. Its id is
// left as sent: the routes that take one group number it themselves.
[[nodiscard]] Result<ConfEntry> validateMessage(std::string_view body);

// Checks every element of a JSON array as one group, and the ids the list keeps (each within
// ValidGroupID, none but 0 twice); the list is returned as decoded, not normalised, so a bulk
// replacement stores what it was sent.
[[nodiscard]] Result<std::vector<ConfEntry>> validateMessages(std::string_view body);

// The threshold checks, then the polling interval and the change filter that the modes imply.
[[nodiscard]] Result<ConfEntry> paramCheck(ConfEntry entry);

// Numbers the groups without one (id 0), in list order, from the largest id plus 1. Fails, changing
// nothing that matters, when a number would pass kMaxGroupID.
[[nodiscard]] Result<> AssignIDs(std::vector<ConfEntry>& list);

// The send-out mode of records stored before it existed: "byTime" for the old default size of
// 4096, "bySize" otherwise. Applied to the files read when the plugin starts.
void FillModes(std::vector<ConfEntry>& list);

}  // namespace voq::plugin::message
