#pragma once
// The one body format: a JSON object built from the records in the built-in layout or shaped by
// the group's jq format, optionally reshaped as a whole by the send-out format.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/jq/vm.h"
#include "internal/messages/output/format_interface.h"
#include "internal/messages/output/sendout_control.h"

namespace voq::internal::messages::output {

class JSON final : public SendoutControl, public formatInterface {
 public:
  JSON(FlushDataFunc flush, util::Entry log, group::ConfEntry conf, std::chrono::nanoseconds time_unit);
  // Stops the service first: its threads call into this object.
  ~JSON() override;

  Result<> Append(const AppendDataType& item) override;
  FlushDataType Bytes() override;
  void Deinit() override;
  FlushDataType GetFlushData(bool use_last) override;
  std::vector<tagservice::TagfResponse> GetLatestRecord() override;
  void Init() override;
  bool InputItemCheck(AppendDataType& item, bool reinsert) override;
  std::optional<std::vector<AppendDataType>> InputItems(std::vector<tagservice::TagfResponse> records,
                                                        bool sampling, const task::ContextPtr& context) override;
  [[nodiscard]] bool IsEmpty(const FlushDataType& body) const override;
  [[nodiscard]] bool IsFull(const FlushDataType& body) const override;
  void Out(const FlushDataType& body) override;
  FlushDataType PreSendHandle(FlushDataType body, const task::ContextPtr& context) override;
  void Reset() override;
  void SaveLastData(FlushDataType body) override;

  // List-body mode: the format begins with "[".
  [[nodiscard]] bool ExtractDataArr() const { return extractDataArr; }
  [[nodiscard]] bool HasFormater() const { return formater != nullptr; }
  [[nodiscard]] bool HasFlushFormater() const { return flushFormater != nullptr; }

 private:
  // Drops records whose value equals the tag's last one; nothing when none is left.
  std::optional<std::vector<tagservice::TagfResponse>> onChange(std::vector<tagservice::TagfResponse> records);
  std::optional<std::vector<AppendDataType>> formatted(const std::vector<tagservice::TagfResponse>& records,
                                                       const task::ContextPtr& context);
  std::vector<AppendDataType> builtIn(const std::vector<tagservice::TagfResponse>& records) const;

  // The latest record of each tag while latest-value gathering is on; the main loop fills it and
  // a send (possibly on the timer's thread) takes it.
  std::mutex latestMutex_;
  std::map<std::string, tagservice::TagfResponse, std::less<>> latest;
  const FlushDataFunc flushFunc;
  FlushDataType lastData;
  AppendDataType lastmap;
  std::unique_ptr<jq::VM> formater;
  std::unique_ptr<jq::VM> flushFormater;
  bool extractDataArr = false;
};

// The time of a record (microseconds since the epoch) as UTC in the built-in layout:
// 2006-01-02T15:04:05.000Z, the milliseconds cut, not rounded.
std::string UpdateTimeStamp(std::uint64_t microseconds);

// Deep merge: members the buffer lacks are added, objects merge member by member, lists are
// appended (or replaced when replace_lists is set), anything else is replaced.
void MergeInto(AppendDataType& buffer, const AppendDataType& item, bool replace_lists);

// Values are the same when their kinds and contents are: 1 and 1.0 differ; lists and objects are
// compared element by element under the same rule.
bool SameValue(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace voq::internal::messages::output
