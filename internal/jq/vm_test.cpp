#include "internal/jq/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/environment.h"

namespace voq::internal::jq {
namespace {

std::unique_ptr<VM> Compile(const std::string& program) {
  auto vm = VM::New(program);
  EXPECT_TRUE(vm.has_value()) << program << ": " << (vm ? "" : vm.error().message());
  return vm ? std::move(*vm) : nullptr;
}

struct ApplyCase {
  std::string program;
  std::string input;
  std::string text;
  std::string error;  // empty: no error
};

TEST(VMTest, ApplyGivesTheLastOutputAndTheError) {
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
  for (const std::string program : {"map(.a", "nosuchfunction", "import \"foo\" as f; .", "include \"foo\"; .",
                                    "module {a: 1}; .", "# a comment\n  import \"x\" as $x {search: \"/etc\"}; .",
                                    "import \"x\" as x {search: \"$ORIGIN/\"}; ."}) {
    auto vm = VM::New(program);
    ASSERT_FALSE(vm.has_value()) << program;
    EXPECT_FALSE(vm.error().message().empty()) << program;
  }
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
  const Output out = vm->Apply("{}");
  EXPECT_EQ(out.Text, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "null jq instance");
}

TEST(VMTest, CloseRacingApplyEitherFinishesOrMeetsAClosedProgram) {
  for (int round = 0; round < 20; ++round) {
    auto vm = Compile("[range(0; 200)] | map(. * 2) | add");
    ASSERT_NE(vm, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::string> seen;
    std::thread applier([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        const Output out = vm->Apply("null");
        seen.push_back(out.Err ? out.Err->message() : out.Text);
      }
    });
    go.store(true);
    (void)vm->Close();
    applier.join();
    for (const auto& result : seen) EXPECT_TRUE(result == "39800" || result == "null jq instance") << result;
  }
}

TEST(VMTest, ProgramsOfDifferentGroupsRunAtOnce) {
  // Each group owns its programs, and groups compile and run them on their own threads.
  std::vector<std::thread> threads;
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

TEST(VMTest, EnvSeesVariablesSetThroughTheLock) {
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_TEST", "first").has_value());
  auto vm = Compile("[env.VOQ_JQ_TEST, $ENV.VOQ_JQ_TEST]");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->Apply("null").Text, R"(["first","first"])");
  // env is read at each run; $ENV was bound when the program compiled.
  ASSERT_TRUE(util::SetEnv("VOQ_JQ_TEST", "second").has_value());
  EXPECT_EQ(vm->Apply("null").Text, R"(["second","first"])");

  // Readers and a writer at once: every read sees one whole value.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) (void)util::SetEnv("VOQ_JQ_TEST", i % 2 ? "odd" : "even");
  });
  auto reader = Compile("env.VOQ_JQ_TEST");
  for (int i = 0; i < 500; ++i) {
    const std::string text = reader->Apply("null").Text;
    EXPECT_TRUE(text == R"("odd")" || text == R"("even")" || text == R"("second")") << text;
  }
  stop.store(true);
  writer.join();
  ASSERT_TRUE(util::UnsetEnv("VOQ_JQ_TEST").has_value());
  EXPECT_EQ(vm->Apply("null").Text, R"([null,"first"])");
}

}  // namespace
}  // namespace voq::internal::jq
