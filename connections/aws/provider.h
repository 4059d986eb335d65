#pragma once
// The AWS answers to the connection core's vendor operations: shadows carry the twin, jobs carry
// commands.
#include <cstddef>
#include <string>

#include "connections/cloud/vendor.h"
#include "internal/util/log.h"

namespace voq::connections::aws {

class provider : public cloud::Vendor {
 public:
  // replyMax: the longest command reply object that is sent as it is.
  provider(internal::util::Entry log, std::size_t reply_max) : log_(std::move(log)), replyMax_(reply_max) {}

  // {"data": reply}; a longer object than the limit carries the code and "response length is too
  // long" instead.
  std::string CmdResponse(const std::string& reply, std::int64_t code) override;
  std::string ConnectionStateStr(int status, int reason) override;
  std::string GetCompleteDesiredKey() override { return "state.desired"; }
  std::string GetInstallationReportedKey() override { return "state.reported.installations"; }
  std::string GetPartialDesired(const std::string& document) override;
  bool IsReportSuccess(int result) override { return result == 0; }
  std::string MessageErrStr(int code) override;
  std::string ReportedFilter(const std::string& document) override;
  Result<> Start() override { return {}; }

 private:
  internal::util::Entry log_;  // origin "aws"; the provider writes no lines
  std::size_t replyMax_;
};

}  // namespace voq::connections::aws
