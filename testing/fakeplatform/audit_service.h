#pragma once
// The platform's audit service: POST "/audits" with a JSON entry answers the configured status
// (200 by default) with {"data":"ok"}; a body that is not a JSON object gets 400. Every request is
// in the log; entries() gives the bodies posted, byte for byte. Scripts on its routes win over this.
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class AuditService : public ScriptedService {
 public:
  AuditService() : ScriptedService("audit") {}
  ~AuditService() override { stop(); }

  // The status of the answers to posted entries (for example 201, which the client must refuse).
  void set_status(int status);
  // The bodies of every POST "/audits" received, in arrival order, whatever was answered.
  [[nodiscard]] std::vector<std::string> entries() const;

 protected:
  Answer fallback(const LoggedRequest& request) override;

 private:
  std::mutex mutex_;
  int status_ = 200;
};

}  // namespace voq::testing::fakeplatform
