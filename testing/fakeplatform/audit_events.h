#pragma once
// The platform's audit event stream on the fake application API: GET "/api/v1/audits?monitor=true"
// (optionally with "categories" and "names") is held open as a chunked 200 answer into which the
// test pushes lines ("event:", "id:", "data:{...}", blank lines) and which it can cut. Other GETs
// of "/api/v1/audits" get their scripted answers. With a token set, a request whose Authorization
// is not "Bearer " + that token is refused with 401, as the platform refuses it.
#include <mutex>
#include <string>

#include "testing/fakeplatform/line_streams.h"
#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class AuditEvents : public LineStreams {
 public:
  // Adds the stream route to the service's router.
  explicit AuditEvents(ScriptedService& app);

  // The token that the stream requires; empty accepts any request.
  void require_token(std::string token);

 private:
  std::mutex mutex_;
  std::string token_;
};

}  // namespace voq::testing::fakeplatform
