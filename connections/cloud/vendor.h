#pragma once
// The vendor-specific keys and texts that the connection core uses; each cloud vendor's connection
// supplies one.
#include <cstdint>
#include <string>

#include "internal/errors/error.h"

namespace voq::connections::cloud {

class Vendor {
 public:
  virtual ~Vendor() = default;

  // The cloud's form of a command reply.
  virtual std::string CmdResponse(const std::string& reply, std::int64_t code) = 0;
  // The text logged with a status change.
  virtual std::string ConnectionStateStr(int status, int reason) = 0;
  // The JSON path of the desired state inside a complete document.
  virtual std::string GetCompleteDesiredKey() = 0;
  virtual std::string GetInstallationReportedKey() = 0;
  // The desired part of a partial document.
  virtual std::string GetPartialDesired(const std::string& document) = 0;
  // Whether a reported-document result counts as success.
  virtual bool IsReportSuccess(int result) = 0;
  // The text of a message delivery error.
  virtual std::string MessageErrStr(int code) = 0;
  // The part of a reported document that goes to the cloud.
  virtual std::string ReportedFilter(const std::string& document) = 0;
  virtual Result<> Start() = 0;
};

}  // namespace voq::connections::cloud
