/*
 * Runs the tag input by polling or by subscription, chosen by the interval given to Run. Run
 * switches the system tags on, records its choice under the mutex and stays in the chosen part;
 * Stop, called from another thread, waits for that choice, switches the tags off and stops the
 * same part.
 */
#include "internal/messages/tags/tags_entry.h"

namespace voq::internal::messages::tags {

TagsEntry::TagsEntry(output::RecordQueue& outq, util::Entry entry, tagservice::TagEntry selection, std::string source)
    : TagsCommon{&outq, entry},
      H(TagsCommon{&outq, entry}),
      B(TagsCommon{&outq, entry}),
      tags(std::move(selection)),
      origin(std::move(source)) {}

void TagsEntry::TagControl(const tagservice::TagEntry& selection, bool on) {
  const auto system = selection.find(tagservice::kSystemProvider);
  if (system == selection.end()) return;
  for (const auto& [source, tag_names] : system->second) (void)H.SystagControl(origin, source, tag_names, on);
}

void TagsEntry::Run(std::int64_t run_interval) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return;
  }
  TagControl(tags, true);
  {
    std::lock_guard lock(mutex_);
    // Checked again because the enable calls run without the lock and can take long; a Stop that
    // gave up waiting meanwhile must not be followed by a part that nobody stops.
    if (abandoned_) return;
    interval = run_interval;
    part_ = interval != 0 ? Part::kPolling : Part::kSubscription;
    chosen_.notify_all();
  }
  if (interval != 0) {
    H.Start(tags, interval);
  } else {
    B.loop = true;
    B.Start(tags);
  }
}

void TagsEntry::Stop() {
  Part part;
  {
    std::unique_lock lock(mutex_);
    // A stop right after the start: give Run the same time that a part gives its Start.
    chosen_.wait_for(lock, PartLife::kStartWait, [&] { return part_ != Part::kNone; });
    part = part_;
    // No part was chosen in time, so there is none to stop; the flag makes a late Run return
    // instead.
    if (part == Part::kNone) abandoned_ = true;
  }
  TagControl(tags, false);
  if (part == Part::kPolling) H.Stop();
  if (part == Part::kSubscription) B.Stop();
}

}  // namespace voq::internal::messages::tags
