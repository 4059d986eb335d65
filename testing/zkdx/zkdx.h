#pragma once
// Test hooks of our stand-in for the platform's tag bus library (libzk-dx.so.3). The stand-in
// implements the library operations that vartek/zk_dx.h declares:
//
// - One shared-memory entry per topic: a file at <root>/<topic> (a folder per provider and per
//   source), mapped into memory, holding a small header and the value in the bus form. The root is
//   "/dev/shm/zk-dx" unless the environment variable ZK_DX_SHM_DIR or SetRoot names another.
//   Entries that another process left under the root are attached when a client reads or
//   publishes their topic; changes are only signalled within this process.
// - Clients and their tags. A tag lives in one of 1024 slots (a hash of its topic). A client with
//   a change callback gets a notifier thread; every change of a subscribed topic ("+" matches any
//   name at one level) marks the client's tag of it unread, sets the slot's bit in the client's
//   pending change record and wakes the notifier, which hands the record to the callback. Changes
//   that arrive before the walk reads a tag are merged: the walk reads the latest value.
// - Destroying a provider tag removes the topic (its entry and file) from the bus.
//
// Every operation is safe to call from any thread. Slot lists returned by dx_lookup_head are stable
// for the duration of the change callback that the list's client is running.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voq::testing::zkdx {

// The library operations, for counting calls and injecting failures.
enum class Op : int {
  kNew,
  kSetUserData,
  kSetNewTagNotify,
  kSubTopic,
  kUnsubTopic,
  kTagsDestroy,
  kDestroy,
  kDumpDict,
  kGetTimestampUs,
  kGetTag,
  kTagConsumerNew,
  kTagProviderNew,
  kTagDestroy,
  kTagGetValueInfo,
  kTagGetTopic,
  kTagNeedRead,
  kTagRead,
  kPubTopicInstant,
  kGetValueSize,
  kLookupHead,
  kListAllTopics,
  kFreeListAllTopics,
  kCount,
};

inline constexpr const char* kRootEnvironmentVariable = "ZK_DX_SHM_DIR";
inline constexpr const char* kDefaultRoot = "/dev/shm/zk-dx";

// The folder of the entries. An empty folder goes back to the environment variable or the default.
void SetRoot(std::string folder);
std::string Root();
// The file of a topic's entry under the current root.
std::string EntryPath(std::string_view topic);

// Forgets every entry (removing their files), injected failures, call counts, the lookup log and
// the fixed clock. Clients stay; their tags of forgotten topics find no value until the topic is
// declared or published again.
void Reset();

// Forgets the entries this process knows without removing their files, as if the process had just
// started: the next read or publish of a topic attaches the entry that is on disk.
void ForgetEntries();

// The next `times` calls of an operation fail: operations that give a handle, a list or a text
// give none; dx_tag_need_read gives false; dx_get_value_size gives `result`;
// dx_tag_read_with_source_params gives `result` with the status 0; the others give `result`.
void FailNext(Op op, int result = -1, int times = 1);
void ClearFailures();
std::uint64_t CallCount(Op op);

// Fixes the bus's clock (dx_get_timestamp_us) at a time in microseconds; 0 uses the real clock.
void SetNow(std::uint64_t microseconds);

// The slot (0 to 1023) of a topic's tags.
std::uint32_t SlotOf(std::string_view topic);
// The slot numbers passed to dx_lookup_head since the last Reset or ClearLookupLog, in order (the
// first 65536 of them).
std::vector<std::uint32_t> LookupLog();
void ClearLookupLog();

// Writes an entry as another program might: any type code (even above 13), any size (even over
// the bridge's 4000-byte buffer; the entry grows to hold it), then signals the change to
// subscribers like a publish. Gives 0, or -1 when the topic cannot be an entry path.
int InjectEntry(std::string_view topic, std::uint32_t type, std::span<const std::uint8_t> bytes,
                std::uint64_t timestamp);

// Runs hook once, at the start of the next dx_tag_read_with_source_params and outside the bus's
// lock, so that it may publish: a value that changes between a reader's size query and its read.
// An empty hook clears one that has not run; Reset clears it too.
void BeforeNextRead(std::function<void()> hook);

// Waits until no client has an undelivered change record and no change callback is running.
void WaitIdle();

}  // namespace voq::testing::zkdx
