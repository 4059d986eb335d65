/*
 * Runs Show against a fake platform and covers its three outcomes: a printed body, a logged bad
 * status and a logged connection failure. The address reaches Show through scoped defaults, so
 * these must be in place before it is called.
 */
#include "corvane/sysman/core/database/database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "corvane/pkg/orvanta/defaults.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::corvane::sysman::core::database {
namespace {

using testing::fakeplatform::Answer;
using testing::fakeplatform::FakePlatform;

TEST(CoreDbTest, ShowPrintsTheBodyAndLogsFailures) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("voq-coredb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto platform = FakePlatform::Start({.socket_dir = dir.string(), .core_port = 0, .app_port = 0});
  ASSERT_TRUE(platform) << platform.error().message();
  pkg::orvanta::Defaults defaults;
  defaults.core_address = (*platform)->core_address();
  pkg::orvanta::ScopedDefaults scoped(defaults);
  Init();

  (*platform)->core().script("GET", "/api/v1/core-db", Answer::Json(200, R"({"tables":[]})"));
  std::ostringstream out;
  Show(out);
  // Show adds the newline; the scripted body has none.
  EXPECT_EQ(out.str(), "{\"tables\":[]}\n");
  auto seen = (*platform)->core().routes().requests("GET", "/api/v1/core-db");
  ASSERT_EQ(seen.size(), 1u);

  (*platform)->core().script("GET", "/api/v1/core-db", Answer::Text(404, "gone"));
  std::ostringstream none;
  ::testing::internal::CaptureStderr();
  Show(none);
  std::string log = ::testing::internal::GetCapturedStderr();
  // On failure the output stream stays untouched and the reason goes to the log, captured here
  // from stderr.
  EXPECT_EQ(none.str(), "");
  EXPECT_NE(log.find("failed to show data, response:404gone"), std::string::npos) << log;

  // Nothing listens on port 1 (a freed ephemeral port may already serve another test's fake).
  pkg::orvanta::Defaults refused;
  refused.core_address = "127.0.0.1:1";
  // Takes over from the outer scoped defaults, so the next Show goes to the dead address.
  pkg::orvanta::ScopedDefaults nobody(refused);
  ::testing::internal::CaptureStderr();
  Show(none);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failed to show data, err:"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voq::corvane::sysman::core::database
