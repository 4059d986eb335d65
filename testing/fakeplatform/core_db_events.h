#pragma once
// The core database's change-event stream of the fake core API: GET "/api/v1/core-db" (the agent
// asks with "?event=true") is held open as a chunked 200 answer until the test cuts it, and the
// test pushes lines ("data:{...}", "event: x", blank lines) to every open stream.
#include "testing/fakeplatform/line_streams.h"
#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

class CoreDbEvents : public LineStreams {
 public:
  // Adds the stream route to the service's router.
  explicit CoreDbEvents(ScriptedService& core);
};

}  // namespace voq::testing::fakeplatform
