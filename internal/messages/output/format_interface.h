#pragma once
// The body format behind the send-out control: it turns records into mergeable items, keeps the
// buffer and serialises it. The control decides when to send and calls these with its lock held
// (InputItems also without it, from the main loop).
#include <optional>
#include <vector>

#include "internal/errors/error.h"
#include "internal/messages/output/service.h"
#include "internal/task/context.h"

namespace voq::internal::messages::output {

class formatInterface {  // NOLINT(readability-identifier-naming)
 public:
  virtual ~formatInterface() = default;
  // Merges one item into the buffer.
  virtual Result<> Append(const AppendDataType& item) = 0;
  // The buffer serialised.
  virtual FlushDataType Bytes() = 0;
  // Releases the jq programs.
  virtual void Deinit() = 0;
  // The body to send: the last fitting body when use_last is set, else Bytes().
  virtual FlushDataType GetFlushData(bool use_last) = 0;
  // Takes the gathered latest records, in key order.
  virtual std::vector<tagservice::TagfResponse> GetLatestRecord() = 0;
  // Compiles the formats.
  virtual void Init() = 0;
  // A last look at an item before it is merged (reinsert: merged again after a size send); false
  // drops it.
  virtual bool InputItemCheck(AppendDataType& item, bool reinsert) = 0;
  // Records to items, with sampling when the flag is set; nothing when no list results. A record
  // format's run ends with context (the service's own, which Stop ends).
  virtual std::optional<std::vector<AppendDataType>> InputItems(std::vector<tagservice::TagfResponse> records,
                                                                bool sampling, const task::ContextPtr& context) = 0;
  // Nothing worth sending.
  [[nodiscard]] virtual bool IsEmpty(const FlushDataType& body) const = 0;
  // The body exceeds the size limit.
  [[nodiscard]] virtual bool IsFull(const FlushDataType& body) const = 0;
  // Hands the body to the send function.
  virtual void Out(const FlushDataType& body) = 0;
  // Applies the send-out format; its run ends with context.
  virtual FlushDataType PreSendHandle(FlushDataType body, const task::ContextPtr& context) = 0;
  // Empties the buffer and forgets the last fitting body.
  virtual void Reset() = 0;
  // Remembers a body that fits.
  virtual void SaveLastData(FlushDataType body) = 0;
};

}  // namespace voq::internal::messages::output
