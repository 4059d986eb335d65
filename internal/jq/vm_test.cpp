/*
 * Drives VM through running helpers and checks the texts, error codes and helper counts that come
 * back. The tests of results, closing and the environment use the default runner; those of
 * budgets, cancelling and helper counts build their own Runner from Small, so that no other test's
 * runs disturb its counters. Tests with an endless program run it on a second thread, wait until
 * the runner's counters show the wanted state, act, and then cancel the context that ends it.
 */
#include "internal/jq/vm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/environment.h"
#include "testing/support/support.h"

namespace voq::internal::jq {
namespace {

namespace support = ::voq::testing::support;

// Ends a test's runs however it leaves, so that its threads can be joined.
struct CancelWhenLeaving {
  task::ContextPtr context;
  // Declare the guard after the thread or future it releases: locals are destroyed in reverse
  // order, so the cancel comes before the destructor that waits for an endless run.
  ~CancelWhenLeaving() { context->cancel(); }
};

// Compiles on the default runner. A failure is recorded without ending the test, as a fatal
// assertion cannot be used in a function that returns a value, so callers must check for null.
std::unique_ptr<VM> Compile(const std::string& program) {
  auto vm = VM::New(program);
  EXPECT_TRUE(vm.has_value()) << program << ": " << (vm ? "" : vm.error().message());
  return vm ? std::move(*vm) : nullptr;
}

struct ApplyCase {
  std::string program;
  std::string input;
  // The last output before the end or the error: ".a, .b" gives the value of .b, and an error
  // after a first output leaves that output here.
  std::string text;
  std::string error;  // empty: no error
};

TEST(VMTest, ApplyGivesTheLastOutputAndTheError) {
  // Text and error are independent: for ".a, error(\"boom\")" both are set, while "empty" sets
  // neither. Outputs are written anew in compact form, so the space in {"c": 2} is gone from the
  // result.
  const std::vector<ApplyCase> cases = {
      {"map(.tagName)", R"([{"tagName":"a","v":1},{"tagName":"b"}])", R"(["a","b"])", ""},
      {"{a: 1, b: [1, 2]}", "null", R"({"a":1,"b":[1,2]})", ""},
      {".a, .b", R"({"a":1,"b":{"c": 2}})", R"({"c":2})", ""},
      {"empty", "{}", "", ""},
      {".a, error(\"boom\")", R"({"a":"x"})", R"("x")", "boom"},
      {"error({\"why\":1})", "{}", "", R"((not a string): {"why":1})"},
      {".[0] + 1", R"(["x"])", "", R"(string ("x") and number (1) cannot be added)"},
      {"input", "{}", "", "No more inputs"},
      {"[inputs]", "{}", "", "No more inputs"},
      {"debug | .a", R"({"a":2})", "2", ""},
      {"\"abc\" | test(\"(\")", "{}", "", "Regex failure: end pattern with unmatched parenthesis"},
      {"\"<&>\"", "null", R"("<&>")", ""},
  };
  for (const auto& c : cases) {
    auto vm = Compile(c.program);
    ASSERT_NE(vm, nullptr);
    const Output out = vm->Apply(c.input);
    EXPECT_EQ(out.Text, c.text) << c.program;
    // An absent error compares as the empty string, so a case with an empty error also proves that
    // none was reported.
    EXPECT_EQ(out.Err ? out.Err->message() : "", c.error) << c.program;
  }
}

TEST(VMTest, InputThatIsNotJSONGivesTheParserMessage) {
  auto vm = Compile(".");
  ASSERT_NE(vm, nullptr);
  const Output out = vm->Apply("{");
  EXPECT_EQ(out.Text, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "Unfinished JSON term at EOF at line 1, column 1 (while parsing '{')");
  // The program stays usable after a bad input.
  EXPECT_EQ(vm->Apply("[1]").Text, "[1]");
}

TEST(VMTest, CompileErrorsAreTheCompilersLastMessage) {
  // The first two fail in the compiler and the others are module directives. The one behind a
  // comment and leading blanks shows that a directive need not stand at the very start of the text
  // to be refused.
  for (const std::string program : {"map(.a", "nosuchfunction", "import \"foo\" as f; .", "include \"foo\"; .",
                                    "module {a: 1}; .", "# a comment\n  import \"x\" as $x {search: \"/etc\"}; .",
                                    "import \"x\" as x {search: \"$ORIGIN/\"}; ."}) {
    auto vm = VM::New(program);
    ASSERT_FALSE(vm.has_value()) << program;
    EXPECT_FALSE(vm.error().message().empty()) << program;
  }
  // A syntax error and an unknown function end in the same summary line, whereas the directive is
  // refused by New before it asks for a helper.
  EXPECT_EQ(VM::New("map(.a").error().message(), "jq: 1 compile error");
  EXPECT_EQ(VM::New("nosuchfunction").error().message(), "jq: 1 compile error");
  EXPECT_EQ(VM::New("import \"x\" as x {search: \"$ORIGIN/\"}; .").error().message(),
            "jq: error: module directives (import, include, module) are not allowed");
  // Names that only begin like a directive are ordinary jq.
  auto vm = Compile("def import_x: 1; {import: import_x}");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->Apply("null").Text, R"({"import":1})");
}

TEST(VMTest, CloseIsRepeatableAndEndsApply) {
  auto vm = Compile(".");
  ASSERT_NE(vm, nullptr);
  EXPECT_TRUE(vm->Close().has_value());
  EXPECT_TRUE(vm->Close().has_value());
  // Close set the flag, so Apply returns before it builds a request.
  const Output out = vm->Apply("{}");
  EXPECT_EQ(out.Text, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "null jq instance");
}

TEST(VMTest, CloseRacingApplyEitherFinishesOrMeetsAClosedProgram) {
  // Which side gets the lock first is up to the scheduler, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    auto vm = Compile("[range(0; 200)] | map(. * 2) | add");
    ASSERT_NE(vm, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::string> seen;
    std::thread applier([&] {
      while (!go.load()) std::this_thread::yield();
      // Once Close has won the lock, the remaining calls return the closed error without a run.
      for (int i = 0; i < 50; ++i) {
        const Output out = vm->Apply("null");
        // The vector needs no lock: the main thread reads it after the join.
        seen.push_back(out.Err ? out.Err->message() : out.Text);
      }
    });
    go.store(true);
    (void)vm->Close();
    applier.join();
    // The numbers 0 to 199 add up to 19900, and doubled to 39800. Any other text would mean that
    // Close had disturbed a run in progress.
    for (const auto& result : seen) EXPECT_TRUE(result == "39800" || result == "null jq instance") << result;
  }
}

TEST(VMTest, ProgramsOfDifferentGroupsRunAtOnce) {
  // Each group owns its programs, and groups compile and run them on their own threads.
  std::vector<std::thread> threads;
  // The threads count their failures here, and the test checks the sum once they have all been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int round = 0; round < 3; ++round) {
        auto vm = VM::New("map(.v * 1.5 | tostring) | join(\",\")");
        if (!vm) {
          ++wrong;
          return;
        }
        for (int i = 0; i < 100; ++i) {
          const std::string input = "[{\"v\":" + std::to_string(t) + ".25},{\"v\":" + std::to_string(i) + "}]";
          // With t = 2 and i = 3 the input values are 2.25 and 3. The first gives 2 * 1.5 + 0.375
          // = 3.375, cut from "3.375000" to 1 + 4 characters; the second gives 9 / 2 = 4 with ".5"
          // added because 9 is odd. The expected text is "3.375,4.5" in quotes. The cut works
          // while the whole part has as many digits as t, which holds for t up to 3.
          const std::string expected = "\"" + std::to_string(t * 1.5 + 0.375).substr(0, std::to_string(t).size() + 4) +
                                       "," + (i * 3 % 2 ? std::to_string(i * 3 / 2) + ".5" : std::to_string(i * 3 / 2)) +
                                       "\"";
          if ((*vm)->Apply(input).Text != expected) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(VMTest, EnvSeesOnlyTheSharedVariables) {
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_TEST", "first").has_value());
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_PRIVATE", "not for programs").has_value());
  // Setting a variable does not show it to programs; sharing its name does. The private one is set
  // but never shared.
  util::ShareWithPrograms("VOQ_JQ_TEST");
  auto vm = Compile("[env.VOQ_JQ_TEST, $ENV.VOQ_JQ_TEST]");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->Apply("null").Text, R"(["first","first"])");
  // env is read at each run; $ENV was bound when the program compiled.
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_TEST", "second").has_value());
  EXPECT_EQ(vm->Apply("null").Text, R"(["second","first"])");

  // The daemon's own variables (PATH, HOME, the private one) stay out of the program's sight.
  auto whole = Compile("[(env | keys), ($ENV | keys)]");
  ASSERT_NE(whole, nullptr);
  // The exact key lists prove more than a lookup would: an unshared variable that leaked through
  // would appear as an extra key.
  EXPECT_EQ(whole->Apply("null").Text, R"([["VOQ_JQ_TEST"],["VOQ_JQ_TEST"]])");

  // Readers and a writer at once: every read sees one whole value.
  std::atomic<bool> stop{false};
  // The writer flips between two words of different length, so a torn or mixed read would match
  // neither.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) (void)util::SetEnv("VOQ_JQ_TEST", i % 2 ? "odd" : "even");
  });
  auto reader = Compile("env.VOQ_JQ_TEST");
  for (int i = 0; i < 200; ++i) {
    const std::string text = reader->Apply("null").Text;
    // "second" is still possible, as a run may read the environment before the writer's first
    // change.
    EXPECT_TRUE(text == R"("odd")" || text == R"("even")" || text == R"("second")") << text;
  }
  stop.store(true);
  writer.join();
  // The writer has to be joined first, or it could set the variable again after it is removed.
  ASSERT_TRUE(util::UnsetEnv("VOQ_JQ_TEST").has_value());
  // Removing the variable turns env's value to null, while $ENV keeps what the compile request
  // carried.
  EXPECT_EQ(vm->Apply("null").Text, R"([null,"first"])");
  ASSERT_TRUE(util::UnsetEnv("VOQ_JQ_PRIVATE").has_value());
}

// The sanitizers slow the helper's allocations (and so libjq) many times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kBudget{5000};
#else
constexpr std::chrono::milliseconds kBudget{500};
#endif

// Tight budgets that the overrun programs reach quickly. With one helper, each run in a test goes
// through the same place, so Started() shows exactly when a helper was replaced.
Limits Small() {
  Limits limits;
  limits.Time = kBudget;
  limits.Memory = std::size_t{64} << 20;
  // [range(3000)] is well past this: 10 + 180 + 2700 + 8000 digits, 2999 commas and 2 brackets
  // make 13891 bytes.
  limits.Output = 4096;
  limits.Helpers = 1;
  return limits;
}

struct OverrunCase {
  std::string program;
  std::string input;
  // More than one code is listed where the outcome depends on the build or on which budget is
  // reached first.
  std::vector<int> codes;  // the codes that may end it
};

TEST(VMTest, ProgramsThatCrashLoopOrGrowEndTheirRunOnly) {
  Runner runner(Small());
  const std::vector<OverrunCase> cases = {
      // libjq 1.6: the index overflows an int as the array grows (a crash), or the allocation fails
      // (an abort), depending on the build.
      {"([] | .[2147483647] = 1)", "null", {kHelperCrashed, kMemoryBudget}},
      {".[1e9] = 1", "[]", {kHelperCrashed, kMemoryBudget}},
      {"last(repeat(1))", "null", {kTimeBudget}},
      {"[repeat(1)]", "null", {kMemoryBudget, kTimeBudget}},
      {"[range(3000)]", "null", {kOutputBudget}},
      {"error([range(3000)] | tostring)", "null", {kOutputBudget}},
  };
  // Compiled before the baseline is read, so that the first helper's start is not counted against
  // a case.
  auto healthy = VM::New("map(. * 2)", task::Context::Background(), runner);
  ASSERT_TRUE(healthy) << healthy.error().message();
  std::size_t started = runner.Started();
  for (const auto& c : cases) {
    auto vm = VM::New(c.program, task::Context::Background(), runner);
    ASSERT_TRUE(vm) << c.program << ": " << vm.error().message();
    const Output out = (*vm)->Apply(c.input);
    ASSERT_TRUE(out.Err) << c.program << " gave " << out.Text;
    EXPECT_TRUE(Overran(*out.Err)) << c.program << ": " << out.Err->message();
    // Overran alone would accept any of the overrun codes, so the code is also matched against
    // those this case allows.
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), out.Err->code()), c.codes.end())
        << c.program << ": " << out.Err->code() << " " << out.Err->message();
    // rfind from position 0 can match there alone, which makes this a test for the prefix.
    EXPECT_EQ(out.Err->message().rfind("jq: ", 0), 0u) << out.Err->message();
    // The next run, of any program, finds a helper: a new one when the last was lost.
    EXPECT_EQ((*healthy)->Apply("[1,2]").Text, "[2,4]") << "after " << c.program;
    // A run over the output bound leaves its helper alive, while the other codes cost the helper.
    // The count is taken after the healthy run, which needs a helper and so cannot finish before
    // the replacement has started.
    const bool restarted = out.Err->code() != kOutputBudget;
    EXPECT_EQ(runner.Started(), started + (restarted ? 1 : 0)) << c.program;
    started = runner.Started();
  }
}

TEST(VMTest, ErrorTextsNameTheBudget) {
  Runner runner(Small());
  auto endless = VM::New("last(repeat(1))", task::Context::Background(), runner);
  ASSERT_TRUE(endless);
  // The text gives whole seconds as "5s" and the shorter budget as "500ms", so the expectation
  // follows kBudget.
  EXPECT_EQ((*endless)->Apply("null").Err->message(),
            kBudget == std::chrono::seconds(5) ? "jq: the program ran past its time budget of 5s"
                                               : "jq: the program ran past its time budget of 500ms");
  // The endless run lost the only helper, so this compile is served by a new one.
  auto large = VM::New("[range(3000)]", task::Context::Background(), runner);
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)->Apply("null").Err->message(), "jq: the program's output passed its bound of 4096 bytes");
}

TEST(VMTest, TheCallersContextEndsARun) {
  Limits limits = Small();
  // Far beyond the test's length, so that the context and not the time budget ends the runs.
  limits.Time = std::chrono::minutes(10);
  Runner runner(limits);
  auto vm = VM::New("last(repeat(1))", task::Context::Background(), runner);
  ASSERT_TRUE(vm);
  const auto context = task::Context::WithTimeout(task::Context::Background(), std::chrono::milliseconds(200));
  const Output out = (*vm)->Apply("null", context);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), task::kDeadlineExceeded);
  // A deadline and a cancel share this code; the message tells them apart.
  EXPECT_EQ(out.Err->code(), kCanceled);

  // A context that has already ended starts nothing.
  const auto cancelled = task::Context::WithCancel(task::Context::Background());
  cancelled->cancel();
  EXPECT_EQ((*vm)->Apply("null", cancelled).Err->message(), task::kCanceled);
  // Compiling is a run as well, so New reports the ended context in the same way.
  EXPECT_EQ(VM::New(".", cancelled, runner).error().code(), kCanceled);

  // One cancelled while it waits for the only helper leaves the wait at once; the run that holds
  // the helper goes on.
  // Another program for the waiter, compiled while the helper is free: one program's runs already
  // wait for each other.
  auto other = VM::New(".", task::Context::Background(), runner);
  ASSERT_TRUE(other);
  const auto busy = task::Context::WithCancel(task::Context::Background());
  const auto waiting = task::Context::WithCancel(task::Context::Background());
  std::jthread holder([&] { (void)(*vm)->Apply("null", busy); });
  const CancelWhenLeaving end_holder{busy};
  // The waiter starts after the endless run has the helper; otherwise it could take the helper
  // itself and finish without waiting.
  ASSERT_TRUE(support::Eventually([&] { return runner.Running() == 1; }));
  auto waited = std::async(std::launch::async, [&] { return (*other)->Apply("1", waiting); });
  const CancelWhenLeaving end_waiter{waiting};
  ASSERT_TRUE(support::Eventually([&] { return runner.Waiting() == 1; }));
  // Still not ready after 50 ms, so the caller is really blocked and the cancel below is what
  // releases it.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  waiting->cancel();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Output out_of_wait = waited.get();
  ASSERT_TRUE(out_of_wait.Err);
  EXPECT_EQ(out_of_wait.Err->code(), kCanceled);
  // The waiter's cancel took it out of the queue and left the holder's run alone, since the two
  // have separate contexts.
  EXPECT_EQ(runner.Running(), 1u);
  EXPECT_EQ(runner.Waiting(), 0u);
  // The program never ends by itself, so the join below needs this cancel first.
  busy->cancel();
  holder.join();
}

TEST(VMTest, SetEnvNeverWaitsForARunningProgram) {
  Limits limits = Small();
  limits.Time = std::chrono::minutes(10);
  Runner runner(limits);
  util::ShareWithPrograms("VOQ_JQ_RUNNING");
  // The program reads the variable in each step, yet from the copy that Apply put into its
  // request, so no lock on the environment is held while it loops.
  auto vm = VM::New("last(repeat(env.VOQ_JQ_RUNNING))", task::Context::Background(), runner);
  ASSERT_TRUE(vm);
  const auto context = task::Context::WithCancel(task::Context::Background());
  std::jthread running([&] { (void)(*vm)->Apply("null", context); });
  const CancelWhenLeaving end_run{context};
  // The program holds the only helper before the connect chain's SetEnv, which goes through at once.
  ASSERT_TRUE(support::Eventually([&] { return runner.Running() == 1; }));
  // Set from another thread, so that a blocked SetEnv shows as a timeout here instead of stopping
  // the test.
  auto set = std::async(std::launch::async, [] { return util::SetEnv("VOQ_JQ_RUNNING", "x").has_value(); });
  EXPECT_EQ(set.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The run is still active, so SetEnv did not return merely because the program had ended.
  EXPECT_EQ(runner.Running(), 1u);
  context->cancel();
  running.join();
  EXPECT_TRUE(set.get());
  ASSERT_TRUE(util::UnsetEnv("VOQ_JQ_RUNNING").has_value());
}

TEST(VMTest, HelpersServeConcurrentCallersAndEndWithTheirRunner) {
  Limits limits = Small();
  limits.Helpers = 2;
  // Held by pointer so that the test can end the runner while it still has checks to make.
  auto runner = std::make_unique<Runner>(limits);
  auto vm = VM::New("[.[] | . + 1] | add", task::Context::Background(), *runner);
  ASSERT_TRUE(vm);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      // Each caller has its own program, because runs of one VM exclude each other and would never
      // need two helpers. Caller 3 multiplies 1, 2 and 3 by 3 and expects 18, which is 6 * t.
      auto own = VM::New("[.[] | . * " + std::to_string(t) + "] | add", task::Context::Background(), *runner);
      if (!own) {
        ++wrong;
        return;
      }
      for (int i = 0; i < 50; ++i) {
        if ((*own)->Apply("[1,2,3]").Text != std::to_string(6 * t)) ++wrong;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  // Five compiles and 200 runs were served by at most two processes, so helpers are reused and
  // none was replaced.
  EXPECT_LE(runner->Started(), 2u);
  EXPECT_EQ((*vm)->Apply("[1]").Text, "2");

  // Ending the runner ends its helpers and reaps them: none is left as this process's child.
  const std::vector<pid_t> helpers = runner->IdleHelpers();
  EXPECT_FALSE(helpers.empty());
  // The VM refers to the runner, so it goes first.
  vm->reset();
  runner.reset();
  for (const pid_t pid : helpers) {
    // waitpid would give 0 for a helper still running and its pid for one ended but not reaped; -1
    // with ECHILD means it is no longer a child at all.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid;
  }
}

}  // namespace
}  // namespace voq::internal::jq
