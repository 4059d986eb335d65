#pragma once
// The platform's authentication service: POST "/services/auth" with {"name": ..., "source": ...}
// answers {"data":{"token": <the name's token>}} with the configured status (200 by default). A
// name without a token gets 400 with an error message. Scripts on its routes win over this.
#include <map>
#include <mutex>
#include <string>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class AuthService : public ScriptedService {
 public:
  AuthService() : ScriptedService("auth") {}
  ~AuthService() override { stop(); }

  void set_token(const std::string& name, const std::string& token);
  // The status of token answers (for example 201, which the platform's clients must refuse).
  void set_status(int status);

 protected:
  Answer fallback(const LoggedRequest& request) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> tokens_;
  int status_ = 200;
};

}  // namespace voq::testing::fakeplatform
