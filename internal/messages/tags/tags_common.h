#pragma once
// What both reading parts of the tag input share with it: the group's queue and logger entry.
#include "internal/messages/output/service.h"
#include "internal/util/log.h"

namespace voq::internal::messages::tags {

struct TagsCommon {
  // The group's queue, made and owned by its output service, which outlives the inputs.
  output::RecordQueue* Outq = nullptr;
  util::Entry log;
};

}  // namespace voq::internal::messages::tags
