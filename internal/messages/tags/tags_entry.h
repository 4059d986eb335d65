#pragma once
// A message group's tag input. It reads the tags of every provider but "events" in one of two
// ways, chosen by the group's polling interval: 0 subscribes on the tag bus, anything else polls
// the tag hub. The tags of the provider "system" are switched on at the tag hub's monitor while
// the input runs, whichever way it reads.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "internal/messages/output/service.h"
#include "internal/messages/tags/pellix_entry.h"
#include "internal/messages/tags/tag_broker_entry.h"
#include "internal/messages/tags/tags_common.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "internal/util/log.h"

namespace voq::internal::messages::tags {

class TagsEntry : public TagsCommon {
 public:
  // origin is the group's name ("message-group:" + connection id + ":" + group id).
  TagsEntry(output::RecordQueue& outq, util::Entry log, tagservice::TagEntry tags, std::string origin);
  TagsEntry(const TagsEntry&) = delete;
  TagsEntry& operator=(const TagsEntry&) = delete;

  // Switches the system tags on, then reads until Stop; returns only then.
  void Run(std::int64_t interval);
  // Switches the system tags off, stops the part that reads and waits for it.
  void Stop();
  // One enable (on) or disable call per source of the provider "system".
  void TagControl(const tagservice::TagEntry& tags, bool on);

  PellixEntry H;
  TagBrokerEntry B;

 private:
  enum class Part { kNone, kPolling, kSubscription };

  tagservice::TagEntry tags;
  std::int64_t interval = 0;
  std::string origin;

  // Which part Run chose; Stop may come while Run still switches the system tags on.
  std::mutex mutex_;
  std::condition_variable chosen_;
  Part part_ = Part::kNone;
  bool abandoned_ = false;
};

}  // namespace voq::internal::messages::tags
