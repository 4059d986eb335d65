/*
 * Sends each GET for audits either to the held-open line stream or to the service's scripted
 * answers, by its query and token.
 */
#include "testing/fakeplatform/audit_events.h"

namespace voq::testing::fakeplatform {

AuditEvents::AuditEvents(ScriptedService& app) {
  app.router().GET("/api/v1/audits", [this, &app](internal::web::Call& call) {
    if (call.request().query("monitor") != std::optional<std::string>("true")) return app.answer(call);
    std::string token;
    {
      // Copied so that the lock is not held during serve; require_token can then run meanwhile.
      std::lock_guard lock(mutex_);
      token = token_;
    }
    if (!token.empty() && call.request().header("Authorization") != "Bearer " + token) {
      call.json_text(401, R"({"error":{"code":401,"message":"Unauthorized"}})");
      return;
    }
    serve(call);
  });
}

void AuditEvents::require_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

}  // namespace voq::testing::fakeplatform
