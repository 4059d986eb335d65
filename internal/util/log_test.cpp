/*
 * Checks log lines and job runs by the exact text they produce. Each test writes through a logger
 * whose sink is a string stream, then compares the whole stream, so a missing, extra or reordered
 * line fails. In debug mode the time varies, and a regular expression takes the place of the fixed
 * text.
 */
#include "internal/util/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "internal/util/jobs.h"

namespace voq::internal::util {
namespace {

// The sink keeps a reference to the stream, so stream has to be declared before log: it is built
// first and destroyed last.
struct Captured {
  std::ostringstream stream;
  Entry log;
  explicit Captured(bool debug)
      : log(LogNewWithSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream), debug)) {}
};

TEST(LogFormat, LinesInNormalMode) {
  Captured c(false);
  c.log.WithField("origin", "remoted").Info("M");
  c.log.Info("bare");
  c.log.WithField("origin", "x").Warnf("w %d", 1);
  c.log.Errorf("e");
  // Must leave no trace in the text expected below.
  c.log.Debug("hidden at info level");
  c.log.WithField("origin", "voq-1").WithField("n", 3).Info("two fields");
  EXPECT_EQ(c.stream.str(),
            "[INFO] - [origin:remoted] - M\n"
            "[INFO]bare\n"
            "[WARN] - [origin:x] - w 1\n"
            "[ERRO]e\n"
            "[INFO] - [origin:voq-1] - [n:3] - two fields\n");
}

TEST(LogFormat, DebugModeAddsTimeAfterTheTag) {
  Captured c(true);
  c.log.WithField("origin", "remoted").Debug("M");
  // An empty message without fields leaves just the tag and the time.
  c.log.Info("");
  const std::string text = c.stream.str();
  // The day is padded with a blank to two places, hence [ 123]\d. The line breaks inside the raw
  // string are part of the pattern.
  const std::regex line(
      R"(\[DBUG\](Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d\.\d\d\d - \[origin:remoted\] - M
\[INFO\](Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d\.\d\d\d
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogFormat, LevelTags) {
  EXPECT_EQ(LevelTag(spdlog::level::debug), "[DBUG]");
  EXPECT_EQ(LevelTag(spdlog::level::info), "[INFO]");
  EXPECT_EQ(LevelTag(spdlog::level::warn), "[WARN]");
  EXPECT_EQ(LevelTag(spdlog::level::err), "[ERRO]");
  EXPECT_EQ(LevelTag(spdlog::level::critical), "[FATAL]");
  EXPECT_EQ(LevelTag(spdlog::level::trace), "[TRACE]");
}

// Runs the same three tasks in both modes. With a stop, "c" is neither run nor logged. Without one
// it succeeds, and Err still holds "boom", since a later success does not clear it.
TEST(Jobs, StopOnErrorAndConditions) {
  for (bool stop : {true, false}) {
    Captured c(false);
    int third_runs = 0;
    Jobs jobs{.Name = "",
              .Tasks = {{"a", [] { return Result<>{}; }, nullptr},
                        {"b", [] { return Result<>(Fail("boom")); }, nullptr},
                        {"c", [&] { ++third_runs; return Result<>{}; }, nullptr}},
              .Err = std::nullopt};
    jobs.Run(c.log, stop);
    ASSERT_TRUE(jobs.Err.has_value());
    EXPECT_EQ(jobs.Err->message(), "boom");
    std::string expected =
        "[INFO]tasks[1/3] name:a, result:success\n"
        "[ERRO]tasks[2/3] name:b, result:failed, error:boom\n";
    if (!stop) expected += "[INFO]tasks[3/3] name:c, result:success\n";
    EXPECT_EQ(c.stream.str(), expected);
    EXPECT_EQ(third_runs, stop ? 0 : 1);
  }
}

TEST(Jobs, ConditionReadLateAndNamedRun) {
  Captured c(false);
  // Both lambdas capture this flag by reference. The first task turns it off, so a condition read
  // before the run would let "guarded" fail.
  bool enabled = true;
  Jobs jobs{.Name = "start",
            .Tasks = {{"switch off", [&] { enabled = false; return Result<>{}; }, nullptr},
                      {"guarded", [] { return Result<>(Fail("must not run")); }, [&] { return enabled; }}},
            .Err = std::nullopt};
  jobs.Run(c.log, true);
  EXPECT_FALSE(jobs.Err.has_value());
  EXPECT_EQ(c.stream.str(),
            "[INFO]Job:start doing\n"
            "[INFO]tasks[1/2] name:switch off, result:success\n"
            "[INFO]tasks[2/2] name:guarded skip\n"
            "[INFO]Job:start done\n");
}

}  // namespace
}  // namespace voq::internal::util
