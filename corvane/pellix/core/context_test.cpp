#include "corvane/pellix/core/context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "corvane/internal/utils/signals.h"
#include "corvane/pellix/core/service.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::core {
namespace {

using voq::testing::support::Eventually;

// The process context takes the stop signals of the whole process, so each case runs in a child
// process of its own.
class ProcessContextDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sends the signal and waits until the dispatch thread has handed it out.
void RaiseAndWait(int signo) {
  const auto before = internal::utils::SignalsDispatched();
  if (::raise(signo) != 0) ::_exit(3);
  if (!Eventually([&] { return internal::utils::SignalsDispatched() > before; })) ::_exit(4);
}

TEST_F(ProcessContextDeathTest, TheFirstStopSignalCancelsAndLaterOnesAreIgnored) {
  EXPECT_EXIT(
      {
        Context& context = InitContext();
        if (&context != &InitContext()) ::_exit(1);
        auto service = NewService();
        RaiseAndWait(SIGTERM);
        if (!context.Done() || context.Err() != "context canceled") ::_exit(2);
        service->Serve();  // under the process context: already ended
        service.reset();
        RaiseAndWait(SIGTERM);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessContextDeathTest, InterruptAndHangupStopToo) {
  for (const int signo : {SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          Context& context = InitContext();
          RaiseAndWait(signo);
          ::_exit(context.Done() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace voq::corvane::pellix::core
