#pragma once
// The polling part of the tag input: reads the selected tags from the tag hub through the
// platform's application API every interval and pushes one list of records per cycle, empty ones
// included. It also makes the calls that switch the platform's system tags on and off.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/messages/tags/part_life.h"
#include "internal/messages/tags/tags_common.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "internal/messages/tagservice/tagf_response.h"
#include "internal/task/clock.h"

namespace voq::internal::messages::tags {

class PellixEntry : public TagsCommon {
 public:
  // The bound of each call to the tag hub.
  static constexpr std::chrono::seconds kCallBound{30};

  explicit PellixEntry(TagsCommon common) : TagsCommon(std::move(common)) {}
  PellixEntry(const PellixEntry&) = delete;
  PellixEntry& operator=(const PellixEntry&) = delete;

  // Polls every interval seconds until Stop; returns only then.
  void Start(const tagservice::TagEntry& tags, std::int64_t interval);
  void Stop();
  // The time the cycles follow (the steady clock unless set); set before Start, and the source
  // must outlive the polling.
  void UseTimeSource(task::TimeSource& time) { time_ = &time; }

  // One enable (on) or disable call for a source of the provider "system", bounded on its own (it
  // is made while the group starts and stops). The answer is only logged: the result is always
  // empty.
  std::string SystagControl(const std::string& origin, const std::string& source,
                            const std::vector<std::string>& tag_names, bool on);

 private:
  struct PollingPath {
    std::string provider;
    std::string source;
    std::vector<std::string> tag_names;
    std::string path;
  };

  // The polling table: one read per provider and source with tags ("events" is not a tag provider).
  std::vector<PollingPath> pollingTable(const tagservice::TagEntry& tags) const;
  // One read; its records, or none after logging why.
  std::vector<tagservice::TagfResponse> read(const task::ContextPtr& ctx, const std::string& path) const;

  PartLife life_;
  task::TimeSource* time_ = &task::SteadyTime();
};

}  // namespace voq::internal::messages::tags
