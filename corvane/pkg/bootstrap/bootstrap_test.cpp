/*
 * Runs whole daemon lives against fake services and checks the order of their calls, the printed
 * banners and the log lines. Boot returns only once the daemon has stopped, so the fixture runs it
 * on a background thread while the test thread waits for the running state "ready", raises a
 * signal in its own process and joins. The journal collects calls from both the services and the
 * hooks, and its full list is compared after that join, when nothing is added any more. One test
 * instead lets an exception in Start end the daemon.
 */
#include "corvane/pkg/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvane/internal/file/file.h"
#include "corvane/pkg/bootstrap/banner.h"
#include "corvane/pkg/bootstrap/test_log.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/profile.h"
#include "testing/support/support.h"

namespace voq::corvane::pkg::bootstrap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using voq::testing::support::Eventually;

// Every call of every fake service, in order.
class Journal {
 public:
  // Entries come from the thread that starts and stops services while the test thread may be
  // reading, hence the lock.
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands out a copy made under the lock, so a matcher can walk it while no lock is held.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// An empty error string means success. Start runs on_start first, then throws if asked, and only
// then looks at start_error, so a throwing service never returns its error.
struct Behaviour {
  std::string start_error;
  std::string stop_error;
  bool throw_on_start = false;
  std::function<void(Bootstrap&)> on_start;
};

class FakeService final : public Service {
 public:
  // The journal and the bootstrap are held by reference and must outlive the service.
  FakeService(std::string name, Journal& journal, Bootstrap& root, Behaviour behaviour)
      : name_(std::move(name)), journal_(journal), root_(root), behaviour_(std::move(behaviour)) {}
  Result<> ResetDefault() override { return {}; }
  Result<> Start() override {
    // Recorded before anything can fail, so a start that throws or returns an error still leaves
    // its "start" entry.
    journal_.Add("start " + name_);
    if (behaviour_.on_start) behaviour_.on_start(root_);
    if (behaviour_.throw_on_start) throw std::runtime_error("kaput in " + name_);
    if (!behaviour_.start_error.empty()) return Fail(behaviour_.start_error);
    return {};
  }
  Result<> Stop() override {
    journal_.Add("stop " + name_);
    if (!behaviour_.stop_error.empty()) return Fail(behaviour_.stop_error);
    return {};
  }
  std::string Version() override { return "1"; }

 private:
  std::string name_;
  Journal& journal_;
  Bootstrap& root_;
  Behaviour behaviour_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side out of each other's
    // folders; the removal below clears what an earlier process with the same id left.
    folder_ = std::filesystem::path(::testing::TempDir()) / ("bootstrap_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    out_ = std::tmpfile();
    root_ = std::make_unique<BootstrapImpl>(log_.logger(), out_);
    root_->SetLogo("Test Daemon", "LOGO");
  }
  void TearDown() override {
    // The bootstrap holds out_ as a plain pointer, so it has to go before the file is closed.
    root_.reset();
    std::fclose(out_);
    std::filesystem::remove_all(folder_);
  }

  // The factory adds its own "new" entry, which lets a test tell a service that was never made
  // from one that was made but not started. Name and behaviour are captured by value because the
  // factory runs long after this call returns; whatever on_start itself captures by reference must
  // live until Boot ends.
  Metadata Slot(std::string name, Behaviour behaviour = {}, bool disable = false) {
    Metadata slot;
    slot.Name = name;
    slot.Disable = disable;
    slot.NewFunc = [this, name, behaviour](Bootstrap& root) {
      journal_.Add("new " + name);
      return std::make_shared<FakeService>(name, journal_, root, behaviour);
    };
    return slot;
  }

  // Boots on a thread of its own; the test ends the daemon with a signal or lets a fault end it.
  void BootInBackground(std::vector<Phase> phases) {
    booter_ = std::jthread([this, phases = std::move(phases)]() mutable { root_->Boot(std::move(phases)); });
  }
  bool WaitReady() {
    // GetState shows the bootstrap's own running state only while the state is "normal"; with
    // another state the wait for "ready" could not succeed.
    root_->SetState("normal");
    return Eventually([&] { return root_->GetState().second == "ready"; });
  }
  std::string Output() { return ReadAll(out_); }

  std::filesystem::path folder_;
  TestLog log_;
  Journal journal_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<BootstrapImpl> root_;
  std::jthread booter_;
};

// Covers a disabled slot (b), a service failing both ways (c) and a disabled phase (extra) in a
// single life, to show that none of them keeps the rest from starting or stopping.
TEST_F(BootstrapTest, PhasesStartInOrderAndStopInReverse) {
  const auto readfd = (folder_ / "ready").string();
  { std::ofstream(readfd) << "stale"; }
  root_->SetReadFdPath(readfd);
  // Starts as true so that the check below also fails if on_start never runs.
  bool stale_seen = true;
  Behaviour first;
  first.on_start = [&](Bootstrap& root) {
    stale_seen = internal::file::FileExists(readfd);
    root.RegisterPostStartFunc("warm", [&] {
      journal_.Add("post start warm (old)");
      return Result<>{};
    });
    // Registering the same name again replaces the earlier hook: the journal gets "post start
    // warm" and never the "(old)" entry.
    root.RegisterPostStartFunc("warm", [&] {
      journal_.Add("post start warm");
      return Result<>{};
    });
    // A failing ready hook is only logged; the daemon still reaches "ready".
    root.RegisterReadyFunc("announce", [&]() -> Result<> {
      journal_.Add("ready announce");
      return Fail("no listener");
    });
  };
  Behaviour third;
  // Looks up a service of an earlier phase from inside Start, so it also shows that a service may
  // call back into the bootstrap while phases are starting.
  third.on_start = [&](Bootstrap& root) { journal_.Add(root.GetSvc("a") ? "a is there" : "a is missing"); };
  Behaviour failing;
  failing.start_error = "no device";
  failing.stop_error = "still busy";

  std::vector<Phase> phases(3);
  phases[0].Name = "base";
  phases[0].Services = {Slot("a", first), Slot("b", {}, true), Slot("c", failing)};
  phases[1].Name = "extra";
  phases[1].Disable = true;
  phases[1].Services = {Slot("d")};
  phases[2].Name = "top";
  phases[2].Services = {Slot("e", third)};
  BootInBackground(std::move(phases));
  ASSERT_TRUE(WaitReady());
  EXPECT_FALSE(stale_seen);
  EXPECT_TRUE(internal::file::FileExists(readfd));
  // The file held "stale" before the boot; a size of 0 shows that it was made anew and not merely
  // left in place.
  EXPECT_EQ(std::filesystem::file_size(readfd), 0u);
  EXPECT_NE(root_->GetSvc("a"), nullptr);
  // A disabled slot, a slot in a disabled phase and an unknown name all give a null service.
  EXPECT_EQ(root_->GetSvc("b"), nullptr);
  EXPECT_EQ(root_->GetSvc("d"), nullptr);
  EXPECT_EQ(root_->GetSvc("nothing"), nullptr);

  ASSERT_EQ(::raise(SIGTERM), 0);
  booter_.join();
  // Service c is stopped although its start failed, since its slot was filled, while b and d never
  // show up. Post-start hooks follow the last phase and ready hooks follow them.
  EXPECT_THAT(journal_.Entries(), ElementsAre("new a", "start a", "new c", "start c", "new e", "start e", "a is there",
                                              "post start warm", "ready announce", "stop e", "stop c", "stop a"));

  std::string top = "╔", bottom = "╚";
  // The frame is spelled out as 56 bars between the corners, so its width is part of the
  // comparison.
  for (int n = 0; n < 56; ++n) top += "═", bottom += "═";
  top += "╗", bottom += "╝";
  const auto banner = [&](const std::string& middle) { return "\n" + top + "\n" + middle + "\n" + bottom + "\n"; };
  // The disabled phase prints a single banner on the way up but both a stopping and a stopped
  // banner on the way down, and it still counts in the numbering: top is 3/3.
  const std::string expected = "LOGO\n" + banner("║ PHASE: base(1/3) is starting)") +
                               banner("║ PHASE: base(1/3) is ready)") + banner("║ PHASE: extra(2/3) is diasble)") +
                               banner("║ PHASE: top(3/3) is starting)") + banner("║ PHASE: top(3/3) is ready)") +
                               banner("║ Test Daemon is Ready") + banner("║ PHASE: top(3/3) is stopping)") +
                               banner("║ PHASE: top(3/3) is stopped)") + banner("║ PHASE: extra(2/3) is stopping)") +
                               banner("║ PHASE: extra(2/3) is stopped)") + banner("║ PHASE: base(1/3) is stopping)") +
                               banner("║ PHASE: base(1/3) is stopped)") + banner("║ Test Daemon is stopped");
  EXPECT_EQ(Output(), expected);

  // Only presence is checked here, not order. Disabled slots keep their number, so b is 2/3, and d
  // is reported as stopped although it was never made.
  for (const char* line : {
           "post start function warm already registered",
           "SERVICE:a(1/3) is starting",
           "SERVICE:a(1/3) is started",
           "SERVICE:b(2/3) is diasble",
           "failed to start service:c, err:no device",
           "POST START >> warm is starting",
           "POST START << warm is done(success)",
           "READY >> announce is starting",
           "READY:announce is done(fail:no listener)",
           "Test Daemon is stopping",
           "failed to stop service:c, err:still busy",
           "skip to stop service:b, err: empty",
           "skip to stop service:d, err: empty",
           "SERVICE:d(1/1) is stopped",
           "Test Daemon is stopped",
       }) {
    EXPECT_TRUE(log_.Has(line)) << line;
  }
  EXPECT_FALSE(log_.Has("SERVICE:c(3/3) is started"));
  EXPECT_TRUE(log_.Has("phase=base"));
  EXPECT_TRUE(log_.Has("origin=bootstrap"));
  // The later stop signal of a stopped daemon changes nothing.
  EXPECT_TRUE(root_->Stop());
  // Still the twelve entries listed above: the second Stop called no service again.
  EXPECT_EQ(journal_.Entries().size(), 12u);
}

// An empty phase list still goes through the hooks and the ready file, and hooks registered before
// Boot are kept by it.
TEST_F(BootstrapTest, NoPhasesStillRunsHooksAndWritesTheReadyFile) {
  const auto readfd = (folder_ / "ready").string();
  root_->SetReadFdPath(readfd);
  root_->RegisterPostStartFunc("early", [&] {
    journal_.Add("early");
    return Result<>{};
  });
  root_->RegisterPreStopFunc("drain", [&] {
    journal_.Add("drain");
    return Result<>{};
  });
  // Takes the place of the first "drain", so only "drain again" is journaled; its error is logged
  // and the stop carries on to its end.
  root_->RegisterPreStopFunc("drain", [&]() -> Result<> {
    journal_.Add("drain again");
    return Fail("not drained");
  });
  BootInBackground({});
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(internal::file::FileExists(readfd));
  ASSERT_EQ(::raise(SIGINT), 0);
  booter_.join();
  EXPECT_THAT(journal_.Entries(), ElementsAre("early", "drain again"));
  EXPECT_TRUE(log_.Has("pre start function drain already registered"));
  EXPECT_TRUE(log_.Has("failed to run pre stop func:drain, err:not drained"));
  EXPECT_THAT(Output(), HasSubstr("║ Test Daemon is Ready"));
}

// The bootstrap is never booted, so "normal" shows a running state that is still empty. The empty
// state counts as "anything else" and gives "processing".
TEST(BootstrapStateTest, RunningStateByState) {
  TestLog log;
  BootstrapImpl root(log.logger());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", "processing"}, {"normal", ""}, {"reboot", "rebooting"}, {"upgrade", "upgrading"}, {"other", "processing"}};
  for (const auto& [state, running] : table) {
    root.SetState(state);
    EXPECT_EQ(root.GetState(), std::make_pair(state, running)) << state;
  }
}

TEST_F(BootstrapTest, AFaultWhileStartingStopsInOrder) {
  Behaviour throwing;
  throwing.throw_on_start = true;
  std::vector<Phase> phases(2);
  phases[0].Name = "base";
  phases[0].Services = {Slot("a"), Slot("b", throwing), Slot("c")};
  phases[1].Name = "top";
  phases[1].Services = {Slot("d")};
  ::testing::internal::CaptureStderr();
  BootInBackground(std::move(phases));
  booter_.join();  // no signal: the fault itself ends the daemon
  const std::string stack = ::testing::internal::GetCapturedStderr();
  // Service b is stopped even though its Start threw, because it had already been made; c and d
  // were never made and are skipped.
  EXPECT_THAT(journal_.Entries(), ElementsAre("new a", "start a", "new b", "start b", "stop b", "stop a"));
  EXPECT_THAT(stack, HasSubstr("bootstrap"));  // frames of this library
  // Each search goes on from the previous hit, so the three checks together place the fault's text
  // between two dump markers.
  const int first = log_.Find("PANIC DUMP STACK");
  ASSERT_GE(first, 0);
  const int value = log_.Find("kaput in b", first);
  ASSERT_GT(value, first);
  EXPECT_GT(log_.Find("PANIC DUMP STACK", value), value);
  EXPECT_TRUE(log_.Has("skip to stop service:c, err: empty"));
  EXPECT_TRUE(log_.Has("skip to stop service:d, err: empty"));
  EXPECT_THAT(Output(), HasSubstr("║ Test Daemon is stopped"));
  EXPECT_THAT(Output(), ::testing::Not(HasSubstr("is Ready")));
}

TEST_F(BootstrapTest, HangUpRestartsThePlatformOnceThenStops) {
  const auto bin = folder_ / "bin";
  std::filesystem::create_directories(bin);
  const auto record = folder_ / "systemctl.log";
  {
    std::ofstream script(bin / "systemctl");
    script << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
  }
  std::filesystem::permissions(bin / "systemctl", std::filesystem::perms(0755));
  // PATH belongs to the whole process, so the old value is kept and put back once Boot has
  // returned and needs no further lookup.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  std::vector<Phase> phases(1);
  phases[0].Name = "base";
  phases[0].Services = {Slot("a")};
  BootInBackground(std::move(phases));
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(::raise(SIGHUP), 0);
  booter_.join();
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream file(record);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "restart orvanta-edge --no-block\n");
  EXPECT_TRUE(log_.Has("got signal to reset"));
  EXPECT_THAT(journal_.Entries(), ElementsAre("new a", "start a", "stop a"));
}

TEST_F(BootstrapTest, AProcessPhaseRunsItsChildUntilTheStop) {
  const auto ready = (folder_ / "child.ready").string();
  std::vector<Phase> phases(2);
  phases[0].Name = "child";
  // The shell touches the ready file, then exec puts sleep in its place under the same process id,
  // so a signal sent to the child reaches sleep itself and not a shell in front of it.
  phases[0].ForkProcess = std::make_shared<Process>(
      "child", ready, std::vector<std::string>{"/bin/sh", "-c", "touch '" + ready + "'; exec sleep 30"},
      root_->Context(), orvanta::Entry(&log_.logger()));
  // A phase with a process ignores its services, so no "new ignored" entry may appear below.
  phases[0].Services = {Slot("ignored")};
  phases[1].Name = "after";
  phases[1].Services = {Slot("a")};
  BootInBackground(std::move(phases));
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(internal::file::FileExists(ready));
  ASSERT_EQ(::raise(SIGTERM), 0);
  booter_.join();
  EXPECT_THAT(journal_.Entries(), ElementsAre("new a", "start a", "stop a"));
  EXPECT_TRUE(log_.Has("msg=exited"));
}

TEST_F(BootstrapTest, AProcessPhaseWithoutWaitGoesOnAtOnce) {
  // Without a device profile, file integrity monitoring is off, so nothing waits.
  orvanta::Defaults defaults;
  defaults.profile_path = (folder_ / "no-profile.yaml").string();
  orvanta::ScopedDefaults scoped(defaults);
  // A precondition: the result below relies on monitoring being off.
  ASSERT_FALSE(orvanta::GetProfile().Security.FIM.Enable);
  const auto ready = (folder_ / "never.ready").string();
  std::vector<Phase> phases(2);
  phases[0].Name = "child";
  phases[0].NoWait = true;
  // This child never makes its ready file, so a boot that waited for it would not get to "ready".
  phases[0].ForkProcess =
      std::make_shared<Process>("child", ready, std::vector<std::string>{"/bin/sh", "-c", "exec sleep 30"},
                                root_->Context(), orvanta::Entry(&log_.logger()));
  phases[1].Name = "after";
  phases[1].Services = {Slot("a")};
  BootInBackground(std::move(phases));
  ASSERT_TRUE(WaitReady());
  EXPECT_FALSE(internal::file::FileExists(ready));
  ASSERT_EQ(::raise(SIGTERM), 0);
  booter_.join();
  EXPECT_THAT(journal_.Entries(), ElementsAre("new a", "start a", "stop a"));
  EXPECT_TRUE(log_.Has("msg=exited"));
}

}  // namespace
}  // namespace voq::corvane::pkg::bootstrap
