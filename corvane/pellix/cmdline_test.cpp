/*
 * Checks the tag commands from the inside out. Conversion, type names and line printing are called
 * directly; refused input and publishing then run through the test root in this process with
 * stdout captured. The last test starts real processes on a shared bus, because a subscriber
 * blocks until it gets a signal and so needs a process that can be signalled. There output goes to
 * files, which the test polls until the awaited lines appear.
 */
#include "corvane/pellix/cmdline.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/hubroot/test_root.h"
#include "testing/support/support.h"
#include "vartek/bus_test_fixture.h"
#include "vartek/tagf.h"

// POSIX leaves this declaration to the program; Program copies the entries for its child.
extern char** environ;

namespace voq::corvane::pellix {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using voq::testing::support::Eventually;

using Bytes = std::vector<std::uint8_t>;

TEST(ConvPubTagValueTest, ConvertsByTypeCode) {
  struct Case {
    std::string text;
    std::uint16_t code;
    PubValue value;
    std::string error;
  };
  // Failing rows list a value as well, because a failed conversion still returns one: "0a0g" gives
  // the byte 0A beside its error. The integer rows sit on the limits, such as 9223372036854775808,
  // one past the signed maximum.
  const std::vector<Case> cases = {
      {"-12", vartek::kInt32, std::int64_t{-12}, ""},
      {"1", vartek::kBoolean, std::int64_t{1}, ""},
      {"true", vartek::kBoolean, std::int64_t{0}, R"(strconv.ParseInt: parsing "true": invalid syntax)"},
      {"0x10", vartek::kInt64, std::int64_t{0}, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"9223372036854775808", vartek::kInt64, std::int64_t{0},
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775808", vartek::kInt64, std::int64_t{INT64_MIN}, ""},
      {"18446744073709551615", vartek::kUint64, std::uint64_t{UINT64_MAX}, ""},
      {"-1", vartek::kUint8, std::uint64_t{0}, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"1.5", vartek::kFloat, 1.5f, ""},
      {"1e39", vartek::kFloat, std::numeric_limits<float>::infinity(),
       R"(strconv.ParseFloat: parsing "1e39": value out of range)"},
      {"0.25", vartek::kDouble, 0.25, ""},
      {"x", vartek::kDouble, 0.0, R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {"hello world", vartek::kString, std::string("hello world"), ""},
      {"0a0B", vartek::kBytearray, Bytes{0x0A, 0x0B}, ""},
      {"ff", vartek::kRaw, Bytes{0xFF}, ""},
      {"0a0g", vartek::kBytearray, Bytes{0x0A}, "encoding/hex: invalid byte: U+0067 'g'"},
      {"0a0", vartek::kBytearray, Bytes{0x0A}, "encoding/hex: odd length hex string"},
      {"0az", vartek::kBytearray, Bytes{0x0A}, "encoding/hex: invalid byte: U+007A 'z'"},
      {"5", 14, std::monostate{}, ""},
  };
  for (const auto& c : cases) {
    const auto converted = convPubTagValue(c.text, c.code);
    // Variants are equal only when they hold the same alternative, so a signed zero in place of an
    // unsigned one fails here.
    EXPECT_EQ(converted.value, c.value) << c.text;
    EXPECT_EQ(converted.error ? converted.error->message() : "", c.error) << c.text;
  }
}

TEST(PubTypeCodeTest, NamesIncludeIntAndUint) {
  EXPECT_EQ(PubTypeCode("int"), vartek::kInt64);
  EXPECT_EQ(PubTypeCode("uint"), vartek::kUint64);
  EXPECT_EQ(PubTypeCode("bytearray"), vartek::kBytearray);
  EXPECT_EQ(PubTypeCode("boolean"), vartek::kBoolean);
  // "boolean" is the known name and "bool" is not; "Int" shows that the short names are
  // case-sensitive too.
  EXPECT_EQ(PubTypeCode("bool"), std::nullopt);
  EXPECT_EQ(PubTypeCode("Int"), std::nullopt);
}

TEST(PrintSubscribTagTest, ValueByTypeCode) {
  vartek::Value value;
  // Each field gets its own value, so a code that reads the wrong field prints a text the table
  // does not expect.
  value.i = -3;
  value.u = 300;
  // Chosen because 0.1 has no exact binary form: printing the widened double would show extra
  // digits.
  value.f = 0.1f;
  value.d = 1e21;
  value.s = "text";
  value.b = {0x0a, 0xbc};
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {vartek::kBoolean, "-3"}, {vartek::kInt16, "-3"},       {vartek::kUint8, "300"},
      {vartek::kFloat, "0.1"},  {vartek::kDouble, "1e+21"},   {vartek::kString, "text"},
      {vartek::kRaw, "0ABC"},   {vartek::kBytearray, "0ABC"}, {14, "<nil>"},
  };
  for (const auto& [code, text] : cases) {
    std::FILE* out = std::tmpfile();
    Cmdline cmdline(core::InitContext(), out);
    cmdline.printSubscribTag("p", "s", "t", value, code, 1700000000000000);
    // Going back to the start is also what allows reading after writing on the same stream.
    std::rewind(out);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    EXPECT_EQ(std::string(line), "p/s/t, " + text + ", ts: 1700000000000000\n") << code;
    std::fclose(out);
  }
}

class CommandTest : public vartek::BusTest {
 protected:
  // Runs the test root in this process and gives what it printed.
  static std::string Run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    // Refused input ends with 0 as well, since the commands print their errors and return
    // normally.
    EXPECT_EQ(voq::testing::hubroot::Run(args, ""), 0);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(CommandTest, RefusedInvocationsPrintTheirErrors) {
  const auto noFlags = Run({"pellix", "sub"});
  EXPECT_THAT(noFlags, StartsWith("Error: requires at least 1 option\n"));
  EXPECT_THAT(noFlags, HasSubstr("subscribe dx topic"));
  EXPECT_THAT(noFlags, HasSubstr("--prvd"));
  const auto noData = Run({"pellix", "pub", "-t", "a/b/c"});
  EXPECT_THAT(noData, StartsWith("Error: requires at least 1 option\n"));
  EXPECT_THAT(noData, HasSubstr("publish tag data type"));
  // Two parts are one short of provider, source and tag. The data converts without trouble as the
  // default string type, so the topic check is the one that answers.
  EXPECT_EQ(Run({"pellix", "pub", "-t", "a/b", "-d", "1"}), "Error: invalid topic\n");
  EXPECT_EQ(Run({"pellix", "pub", "-t", "a/b/c", "-d", "1", "-T", "bool"}), "[ERROR]: unknown type");
  EXPECT_EQ(Run({"pellix", "pub", "-t", "a/b/c", "-d", "true", "-T", "boolean"}),
            "[ERROR]: strconv.ParseInt: parsing \"true\": invalid syntax\n");
  // None of the refused calls left a tag behind, because dxPublish returns on these errors before
  // it makes a client.
  EXPECT_EQ(vartek::Tagf::GetAllTags(), std::vector<std::string>{});
  const auto tree = Run({"pellix"});
  EXPECT_THAT(tree, HasSubstr("Pellix service"));
  EXPECT_THAT(tree, HasSubstr("run pellix service"));
}

TEST_F(CommandTest, PublishesTheConvertedValue) {
  // The subscriber is in place before anything is published, and its "+" covers both tags used
  // below.
  auto subscriber = vartek::NewClient();
  ASSERT_TRUE(subscriber);
  vartek::Collector collector;
  ASSERT_TRUE((*subscriber)->SubscribeCallback(collector.Callback()));
  ASSERT_TRUE((*subscriber)->Subscribe("p", "s", "+"));
  // The fourth topic part is dropped, so the value arrives under the tag "bytes". This call uses
  // the long option names, the next one the short names and the default type.
  EXPECT_EQ(Run({"pellix", "pub", "--tag", "p/s/bytes/extra", "--data", "0a0B", "--type", "bytearray"}), "");
  EXPECT_EQ(Run({"pellix", "pub", "-t", "p/s/text", "-d", "hello"}), "");
  const auto bytes = collector.WaitFor("bytes");
  EXPECT_EQ(bytes.valType, vartek::kBytearray);
  EXPECT_EQ(bytes.val.b, (Bytes{0x0A, 0x0B}));
  // The publisher passes 0 as its last argument, yet the change arrives with a time stamp above
  // zero.
  EXPECT_GT(bytes.ts, 0u);
  const auto text = collector.WaitFor("text");
  EXPECT_EQ(text.valType, vartek::kString);
  EXPECT_EQ(text.val.s, "hello");
  (void)(*subscriber)->Delete();
}

// The test root as a program of its own, on the test's bus; its output goes to a file.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& bus, const std::string& output) {
    std::vector<std::string> all = {PELLIX_TEST_ROOT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp only point into the strings of the two vectors. The pointers are taken once
    // each vector is full, because growing it could move the strings and leave them dangling.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"ZK_DX_SHM_DIR=" + bus};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // The inherited entry is skipped so that the child sees one bus directory, the test's, and
      // not two entries of the same name.
      if (std::string_view(*entry).starts_with("ZK_DX_SHM_DIR=")) continue;
      environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending lets many publishers share one output file without wiping what earlier ones wrote.
    // Only stdout is redirected.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the process id may be given to another process, so it is cleared to keep the
    // destructor from killing a stranger.
    pid_ = 0;
    // Ending by a signal gives -1, which keeps it apart from a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  ~Program() {
    // Reached with a live child when an assertion leaves the test early; without this the
    // subscriber would keep running.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
  }

 private:
  pid_t pid_ = 0;
};

std::string ReadAll(const std::string& path) {
  // A file that does not exist yet reads as empty text, so polling may start before the child has
  // created it.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(CommandTest, SubscriberInAnotherProcessPrintsWhatPubPublishes) {
  const std::string subOutput = root_ + "-sub.out";
  const std::string pubOutput = root_ + "-pub.out";
  Program sub({"pellix", "sub", "-a"}, root_, subOutput);
  // The subscription is in place once a value published now shows up.
  ASSERT_TRUE(Eventually([&] {
    // Each attempt publishes again, since a value sent before the subscription exists may never be
    // printed. "ready" lines may therefore appear more than once.
    Program({"pellix", "pub", "-t", "p/s/ready", "-d", "1", "-T", "int8"}, root_, pubOutput).Wait();
    return ReadAll(subOutput).find("p/s/ready, 1, ts: ") != std::string::npos;
  }));
  // Covers each way a value is printed, and the last topic changes provider and source to show
  // that -a takes in all of them.
  const std::vector<std::vector<std::string>> publishes = {
      {"-t", "p/s/i", "-d", "-5", "-T", "int32"},
      {"-t", "p/s/u", "-d", "200", "-T", "uint8"},
      {"-t", "p/s/f", "-d", "1.5", "-T", "float"},
      {"-t", "p/s/d", "-d", "0.25", "-T", "double"},
      {"-t", "p/s/t", "-d", "hello"},
      {"-t", "p/s/b", "-d", "0a0B", "-T", "bytearray"},
      {"-t", "q/r/flag", "-d", "1", "-T", "boolean"},
  };
  for (const auto& flags : publishes) {
    std::vector<std::string> args = {"pellix", "pub"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(Program(args, root_, pubOutput).Wait(), 0);
  }
  // Each text stops before the time stamp, which differs from run to run. The bytes go in as 0a0B
  // and come out in upper case.
  const std::vector<std::string> expected = {
      "p/s/i, -5, ts: ",    "p/s/u, 200, ts: ",  "p/s/f, 1.5, ts: ", "p/s/d, 0.25, ts: ",
      "p/s/t, hello, ts: ", "p/s/b, 0A0B, ts: ", "q/r/flag, 1, ts: "};
  ASSERT_TRUE(Eventually([&] {
    const auto text = ReadAll(subOutput);
    for (const auto& line : expected) {
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  })) << ReadAll(subOutput);
  sub.Signal(SIGTERM);
  // A 0 here shows that SIGTERM ended the wait in dxSubscribe and the program returned normally;
  // death by the signal would give -1.
  EXPECT_EQ(sub.Wait(), 0);
  const std::regex line(R"([a-z]+/[a-z]+/[a-z]+, [-0-9A-Za-z.]+, ts: [0-9]{16}\n?)");
  std::istringstream lines(ReadAll(subOutput));
  // Matching the whole line catches output of two changes that ran into each other.
  for (std::string text; std::getline(lines, text);) EXPECT_TRUE(std::regex_match(text, line)) << text;
  // Successful publishing prints nothing, and that includes the repeated "ready" attempts.
  EXPECT_EQ(ReadAll(pubOutput), "");
  std::filesystem::remove(subOutput);
  std::filesystem::remove(pubOutput);
}

}  // namespace
}  // namespace voq::corvane::pellix
