#include "testing/fakeplatform/core_db_events.h"

namespace voq::testing::fakeplatform {

CoreDbEvents::CoreDbEvents(ScriptedService& core) {
  core.router().GET("/api/v1/core-db", [this, &core](internal::web::Call& call) {
    // Only the change-event form is a stream; a plain read gets the scripted answer.
    if (call.request().query("event") != std::optional<std::string>("true")) return core.answer(call);
    serve(call);
  });
}

}  // namespace voq::testing::fakeplatform
