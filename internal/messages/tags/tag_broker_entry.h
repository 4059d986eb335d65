#pragma once
// The subscription part of the tag input: subscribes the selected tags on the tag bus and pushes
// every change as a list of one record. Without a usable bus it tries again every 5 s.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/messages/tags/part_life.h"
#include "internal/messages/tags/tags_common.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "vartek/tagf.h"

namespace voq::internal::messages::tags {

class TagBrokerEntry : public TagsCommon {
 public:
  static constexpr std::chrono::seconds kRetryDelay{5};

  explicit TagBrokerEntry(TagsCommon common) : TagsCommon(std::move(common)) {}
  TagBrokerEntry(const TagBrokerEntry&) = delete;
  TagBrokerEntry& operator=(const TagBrokerEntry&) = delete;
  ~TagBrokerEntry();

  // Makes a client, subscribes, and (with loop set) stays until Stop, then deletes the client.
  void Start(const tagservice::TagEntry& tags);
  // Ends Start and deletes the client, which ends every subscription: no change callback runs
  // once it returns.
  void Stop();

  // The change callback handed to the tag client: the library runs it on its own callback
  // workers, several at a time.
  void subscribeCb(const std::string& prv, const std::string& src, const std::string& tag, vartek::Value val,
                   std::uint16_t valType, std::uint64_t ts);

  // True: Start stays until the input is stopped (the tag input always sets it). False: Start
  // returns once subscribed and Stop deletes the client.
  bool loop = true;

 private:
  // Deletes the client, if one is held.
  void deleteClient();
  [[nodiscard]] task::ContextPtr context() const;

  PartLife life_;
  mutable std::mutex mutex_;
  std::unique_ptr<vartek::Tagf> tf_;
  task::ContextPtr ctx_;
};

}  // namespace voq::internal::messages::tags
