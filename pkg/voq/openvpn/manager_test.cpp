#include "pkg/voq/openvpn/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "pkg/ipc/json.h"
#include "pkg/voq/openvpn/files.h"
#include "pkg/voq/openvpn/process.h"
#include "pkg/voq/openvpn/test_fixture.h"

namespace voq::pkg::voq::openvpn {
namespace {

namespace fs = std::filesystem;
using testing::support::Eventually;

using ManagerTest = VpnTest;

TEST_F(ManagerTest, PreparesFoldersAndFilesWithNarrowModes) {
  // Left behind wide open by an earlier version.
  fs::create_directories(places_.log_folder);
  for (const char* suffix : {".1", ".2"}) {
    std::ofstream(places_.log_file + suffix) << "an old log\n";
    fs::permissions(places_.log_file + suffix, fs::perms(0644));
  }
  fs::create_directories(InBase("script.d"));
  fs::create_directories(Profiles());
  std::ofstream(InBase("script.d/ovpn-up.sh")) << "#!/bin/sh\nevil\n";
  fs::permissions(InBase("script.d"), fs::perms(0777));
  fs::permissions(Profiles(), fs::perms(0777));
  fs::permissions(InBase("script.d/ovpn-up.sh"), fs::perms(0777));

  auto manager = NewManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(Mode(Profiles()), 0700u);
  EXPECT_EQ(Mode(Profiles() + "/sample.ovpn"), 0644u);
  EXPECT_EQ(ReadText(Profiles() + "/sample.ovpn"), SampleProfile());
  EXPECT_EQ(SampleProfile().size(), 516u);
  EXPECT_EQ(Mode(InBase("script.d")), 0755u);
  for (const char* script : {"script.d/ovpn-up.sh", "script.d/ovpn-down.sh"}) {
    EXPECT_EQ(Mode(InBase(script)), 0755u) << script;
    struct stat status {};
    ASSERT_EQ(::stat(InBase(script).c_str(), &status), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(status.st_uid, 0u);
    }
  }
  EXPECT_EQ(ReadText(InBase("script.d/ovpn-up.sh")), UpScript());
  EXPECT_EQ(ReadText(InBase("script.d/ovpn-down.sh")), DownScript());
  EXPECT_NE(UpScript().find("ip link set \"$dev\" up"), std::string::npos);
  EXPECT_NE(UpScript().find("voqclientd report -d \"$data\""), std::string::npos);
  EXPECT_EQ(Mode(fs::path(places_.pid_file).parent_path()), 0755u);
  EXPECT_EQ(Mode(fs::path(places_.management_socket).parent_path()), 0700u);
  // The log is root's alone, and so are the copies a rotation kept of a log written before.
  EXPECT_EQ(Mode(places_.log_file), 0600u);
  EXPECT_EQ(Mode(places_.log_folder), 0755u);
  EXPECT_EQ(Mode(places_.log_file + ".1"), 0600u);
  EXPECT_EQ(Mode(places_.log_file + ".2"), 0600u);

  const OvpnConfig config = manager->Config();
  EXPECT_EQ(config.Type, "openvpn");
  EXPECT_EQ(config.Version, "2.6.14");
  EXPECT_EQ(config.Status, "disconnected");
  EXPECT_TRUE(fs::exists(InBase("configuration.json.factory")));

  // A second build rewrites the scripts but keeps the sample and the log as they are.
  manager.reset();
  std::ofstream(Profiles() + "/sample.ovpn", std::ios::trunc) << "mine";
  std::ofstream(places_.log_file) << "old log\n";
  std::ofstream(InBase("script.d/ovpn-down.sh"), std::ios::trunc) << "changed";
  manager = NewManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(ReadText(Profiles() + "/sample.ovpn"), "mine");
  EXPECT_EQ(ReadText(places_.log_file), "old log\n");
  EXPECT_EQ(ReadText(InBase("script.d/ovpn-down.sh")), DownScript());
}

TEST_F(ManagerTest, AVersionThatCannotBeReadStaysEmpty) {
  places_.openvpn_program = (root_ / "bin/missing-openvpn").string();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Config().Version, "");
  EXPECT_TRUE(Logged("get OpenVPN version command fail"));
  std::ofstream(root_ / "bin/short") << "#!/bin/sh\necho OpenVPN 2.6\n";
  fs::permissions(root_ / "bin/short", fs::perms(0755));
  places_.openvpn_program = (root_ / "bin/short").string();
  EXPECT_EQ(NewManager()->getVersion(), "");
  EXPECT_TRUE(Logged("get OpenVPN version parse fail"));
}

TEST_F(ManagerTest, LoadsTheSettingsAndResetsTheLiveState) {
  fs::create_directories(Base());
  std::ofstream(InBase("configuration.json"))
      << R"({"enable":true,"connected":true,"status":"connected","ready":true,"profile":"voq.ovpn",)"
         R"("network":{"localIp":"10.8.0.6"}})";
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  OvpnConfig config = manager->Config();
  EXPECT_TRUE(config.Enable);
  EXPECT_TRUE(config.Ready);
  EXPECT_EQ(config.Profile, "voq.ovpn");
  EXPECT_FALSE(config.Connected);
  EXPECT_EQ(config.Status, "disconnected");
  EXPECT_EQ(config.Nwk, OvpnNetwork{});
  EXPECT_EQ(manager->UserProfile(), "");    // the service profile is never the user's
  EXPECT_TRUE(programs_->calls().empty());  // nothing starts at build time

  manager.reset();
  std::ofstream(InBase("configuration.json"), std::ios::trunc) << R"({"profile":"user.ovpn"})";
  manager = NewManager();
  EXPECT_EQ(manager->UserProfile(), "user.ovpn");

  // Documents that pass the check but do not decode keep the defaults.
  for (const char* text : {"null", "[{}]"}) {
    manager.reset();
    std::ofstream(InBase("configuration.json"), std::ios::trunc) << text;
    ::testing::internal::CaptureStdout();
    manager = NewManager();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(manager);
    config = manager->Config();
    EXPECT_FALSE(config.Enable) << text;
    EXPECT_EQ(config.Profile, "") << text;
    if (std::string(text) == "[{}]") {
      EXPECT_NE(printed.find("load configuration error: , use default config json: cannot unmarshal array into Go "
                             "value of type openvpn.OvpnConfig"),
                std::string::npos)
          << printed;
    }
  }
}

TEST_F(ManagerTest, StartsOpenvpnWithOneArgumentPerWord) {
  programs_->set_wait();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  ASSERT_TRUE(manager->Start("user.ovpn"));
  EXPECT_EQ(manager->Config().Status, "connecting");
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));
  const std::vector<std::string> expected = {"--management",
                                             places_.management_socket,
                                             "unix",
                                             "--nobind",
                                             "--config",
                                             manager->RunningProfilePath(),
                                             "--up",
                                             InBase("script.d/ovpn-up.sh"),
                                             "--down",
                                             InBase("script.d/ovpn-down.sh"),
                                             "--writepid",
                                             places_.pid_file,
                                             "--log-append",
                                             places_.log_file,
                                             "--script-security",
                                             "2",
                                             "--up-delay",
                                             "--up-restart"};
  EXPECT_EQ(programs_->calls()[0], expected);
  ASSERT_TRUE(Eventually([&] { return fs::exists(places_.pid_file); }));
  // openvpn runs on a copy of the profile that only root may read, beside its management socket.
  EXPECT_EQ(fs::path(manager->RunningProfilePath()).parent_path(), fs::path(places_.management_socket).parent_path());
  EXPECT_EQ(Mode(manager->RunningProfilePath()), 0600u);
  EXPECT_EQ(ReadText(manager->RunningProfilePath()), ReadText(Profiles() + "/user.ovpn"));

  // A crafted name adds no option: it is refused before anything runs.
  WriteProfile("x.ovpn --up evil.ovpn");
  for (const char* name : {"x.ovpn --up evil.ovpn", "", "missing.ovpn"}) {
    const auto started = manager->Start(name);
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error().message(), *name ? "target profile is not found" : "missing profile name");
  }
  // The running client was left alone.
  EXPECT_EQ(programs_->calls().size(), 1u);
  EXPECT_FALSE(manager->client()->err());
  EXPECT_EQ(manager->Config().Status, "connecting");

  ASSERT_TRUE(manager->Stop());
  EXPECT_FALSE(manager->client());
  EXPECT_FALSE(fs::exists(places_.pid_file));
  EXPECT_FALSE(fs::exists(manager->RunningProfilePath()));
  EXPECT_EQ(manager->Config().Status, "disconnected");
  EXPECT_TRUE(Logged("stop vpn"));
}

// openvpn reads its configuration again on every rerun. The profile folder's file may be replaced
// in the meantime (the platform's restore of a configuration archive writes there): the rerun runs
// on what was checked, and a new start checks the new file.
TEST_F(ManagerTest, OpenvpnRunsOnTheBytesThatPassedTheCheck) {
  programs_->set_gate();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  const std::string checked = "client\ndev tun\nremote 192.0.2.1 1194\nping-exit 3\n";
  const std::string replaced = checked + "memstats " + (root_ / "victim").string() + "\n";
  WriteProfile("user.ovpn", checked);
  ASSERT_TRUE(manager->Start("user.ovpn"));
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));

  WriteProfile("user.ovpn", replaced);
  ASSERT_TRUE(Eventually([&] { return programs_->release_gate(); }));  // a clean exit: a rerun follows
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 2; }));
  EXPECT_EQ(programs_->configs(), (std::vector<std::string>{checked, checked}));
  EXPECT_EQ(manager->client()->runs(), 2);

  // Started anew, the replaced profile is checked again and refused.
  const auto started = manager->Start("user.ovpn");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind(R"(user.ovpn: profile directive "memstats" is not allowed (line 5))", 0),
            0u)
      << started.error().message();
  EXPECT_EQ(programs_->calls().size(), 2u);
  EXPECT_FALSE(fs::exists(manager->RunningProfilePath()));
}

// openvpn removes the routes it added and runs its down hook only when it is asked to end: a stop
// sends SIGTERM (again every second, which ends openvpn's wait to tell its server it leaves) and
// kills only what has not ended when the grace is over.
TEST_F(ManagerTest, StopAsksOpenvpnToEndAndKillsOnlyAfterTheGrace) {
  WriteProfile("user.ovpn");
  const struct {
    const char* name;
    void (testing::fakeopenvpn::FakePrograms::*behaviour)() const;
    int terms;                // SIGTERMs that reached it
    const char* err;          // how its run ended; empty for a clean exit
    bool killed_after_grace;  // the stop says so in the log
  } cases[] = {
      {"ends on SIGTERM", &testing::fakeopenvpn::FakePrograms::set_term, 1, "", false},
      {"ends on the second SIGTERM", &testing::fakeopenvpn::FakePrograms::set_term_twice, 2, "", false},
      {"ignores SIGTERM", &testing::fakeopenvpn::FakePrograms::set_ignore_term, 0, "signal: killed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    places_.stop_grace = c.killed_after_grace ? std::chrono::milliseconds(300) : std::chrono::minutes(2);
    ((*programs_).*c.behaviour)();
    std::filesystem::remove(root_ / "bin" / "signals");
    auto manager = NewManager();
    ASSERT_TRUE(manager);
    const std::size_t calls_before = programs_->calls().size();
    ASSERT_TRUE(manager->Start("user.ovpn"));
    const std::size_t calls = calls_before + 1;
    auto client = manager->client();
    // Filed once the stand-in has set up its signals.
    ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == calls; }));
    const std::size_t killed_lines = LogCount("of SIGTERM and was killed");
    ASSERT_TRUE(manager->Stop());
    EXPECT_TRUE(client->ended());
    EXPECT_EQ(programs_->terms(), c.terms);
    EXPECT_EQ(client->err() ? client->err()->message() : "", c.err);
    EXPECT_EQ(client->runs(), 1) << "a clean end on SIGTERM is no reason to run again";
    EXPECT_EQ(programs_->calls().size(), calls);
    EXPECT_EQ(LogCount("of SIGTERM and was killed") - killed_lines, c.killed_after_grace ? 1u : 0u);
  }
}

// openvpn runs as root on the profile copy and listens on the management socket, and finds both by
// their paths, again at each rerun: it starts only while no writer but root can change any folder
// on the way, and the folder is root's alone. Each case spoils one thing and is refused by name.
TEST_F(ManagerTest, OpenvpnStartsOnlyFromAFolderThatOnlyRootCanChange) {
  programs_->set_wait();
  const fs::path folder = fs::path(places_.management_socket).parent_path();
  const fs::path elsewhere = root_ / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string refusal;  // empty: openvpn starts
  } cases[] = {
      {"the folder open to others", [&] { fs::permissions(folder, fs::perms(0755)); },
       [&] { fs::permissions(folder, fs::perms(0700)); }, "its mode is 755, not 700"},
      {"a folder on the way that group 0 may write", [&] { fs::permissions(root_, fs::perms(0775)); },
       [&] { fs::permissions(root_, fs::perms(0700)); }, root_.string() + " may be written by others (mode 775)"},
      {"a link in the folder's place",
       [&] {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       [&] {
         fs::remove(folder);
         fs::rename(elsewhere, folder);
       },
       folder.string() + " is a link or no folder"},
      {"a folder of another user",
       [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
         }
       },
       [&] {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
         }
       },
       ::geteuid() == 0 ? "it belongs to uid 65534" : ""},
      {"a sticky folder on the way that all may write", [&] { fs::permissions(root_, fs::perms(01777)); },
       [&] { fs::permissions(root_, fs::perms(0700)); }, ""},
  };
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls = programs_->calls().size();
    c.spoil();
    const auto started = manager->Start("user.ovpn");
    c.mend();
    if (c.refusal.empty()) {
      ASSERT_TRUE(started) << started.error().message();
      ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == calls + 1; }));
      ASSERT_TRUE(manager->Stop());
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "user.ovpn: " + folder.string() + " is open to writers other than root: " + c.refusal);
    EXPECT_EQ(manager->Config().Status, "connect failed");
    EXPECT_FALSE(manager->client());
    EXPECT_EQ(programs_->calls().size(), calls);
  }

  // Whatever stands at the copy's name is replaced, never followed or written.
  const fs::path target = root_ / "target";
  std::ofstream(target) << "kept\n";
  fs::create_symlink(target, manager->RunningProfilePath());
  ASSERT_TRUE(manager->Start("user.ovpn"));
  EXPECT_EQ(ReadText(target), "kept\n");
  EXPECT_FALSE(fs::is_symlink(manager->RunningProfilePath()));
  EXPECT_EQ(ReadText(manager->RunningProfilePath()), ReadText(Profiles() + "/user.ovpn"));
  EXPECT_EQ(Mode(manager->RunningProfilePath()), 0600u);
}

// root's openvpn appends to its log by path at every run, and the daemon sets the log's mode: the log
// folder is checked down its whole path as openvpn's own folder is, and nothing at the log's name is
// followed. A folder that others may change stops the start, naming why; in root's own folder,
// whatever stands at the log's name (left while an older version kept the folder open to all) is
// replaced by a log of root's. The root file that a link or a second name leads to is never touched.
TEST_F(ManagerTest, TheLogIsRootsOwnFileInAFolderOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user: needs root";
  programs_->set_wait();
  WriteProfile("user.ovpn");
  const fs::path folder = fs::path(places_.log_file).parent_path();
  const fs::path log = places_.log_file;
  const fs::path target = root_ / "root-file";
  const fs::path elsewhere = root_ / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> scene;
    std::string refusal;  // empty: openvpn starts on a log of its own
  } cases[] = {
      {"the folder another user's, the log a link to a root file",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(target, log);
         ASSERT_EQ(::lchown(log.c_str(), 65534, 0), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 0), 0);
       },
       folder.string() + " is open to writers other than root: it belongs to uid 65534"},
      {"a link in the folder's place",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(target, elsewhere / "openvpn.log");
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(elsewhere, folder);
       },
       folder.string() + " is open to writers other than root: " + folder.string() + " is a link or no folder"},
      {"a folder on the way that others may write",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(target, log);
         fs::permissions(folder.parent_path(), fs::perms(0777));
       },
       folder.string() + " is open to writers other than root: " + folder.parent_path().string() +
           " may be written by others (mode 777)"},
      {"root's folder left open to all, the log a link to a root file",
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0777));
         fs::create_symlink(target, log);
       },
       ""},
      {"the log a second name of a root file",
       [&] {
         fs::create_directories(folder);
         fs::create_hard_link(target, log);
       },
       ""},
      {"a pipe at the log's name",
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "log");
    fs::remove_all(elsewhere);
    std::ofstream(target, std::ios::trunc) << "root's own\n";
    fs::permissions(target, fs::perms(0644));
    c.scene();
    const std::size_t calls = programs_->calls().size();
    auto manager = NewManager();
    ASSERT_TRUE(manager);
    const auto started = manager->Start("user.ovpn");
    EXPECT_EQ(ReadText(target), "root's own\n");
    EXPECT_EQ(Mode(target), 0644u);
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), "user.ovpn: " + c.refusal);
      EXPECT_EQ(manager->Config().Status, "connect failed");
      EXPECT_EQ(programs_->calls().size(), calls);
      continue;
    }
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == calls + 1; }));
    struct stat status {};
    ASSERT_EQ(::lstat(log.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(Mode(folder), 0755u);
    ASSERT_TRUE(manager->Stop());
  }
}

// An openvpn that an earlier run of the daemon left (it was killed before it could stop it) is
// ended at the next start the way a switch-off ends it, SIGTERM first, when the pid file names it,
// it is root's, and it runs on what the daemon runs openvpn on: the profile copy, an earlier
// version's copy, or (as the first versions ran it) a profile of the profile folder. A process that
// is not that is left alone, whatever its name.
TEST_F(ManagerTest, AnOpenvpnLeftByAnEarlierRunEndsAtTheNextStart) {
  const std::string copy = (fs::path(places_.management_socket).parent_path() / "profile.ovpn").string();
  const std::string earlier = (root_ / "ovx/openvpn/profile.ovpn").string();
  places_.earlier_profile_copies = {earlier};
  fs::create_directories(fs::path(places_.pid_file).parent_path());
  fs::create_directories(fs::path(copy).parent_path());
  fs::permissions(fs::path(copy).parent_path(), fs::perms(0700));
  // A stranger's program under openvpn's name, in a folder that the stranger may enter.
  std::string pattern = (fs::temp_directory_path() / "ovpn-stranger-XXXXXX").string();
  const fs::path stranger = ::mkdtemp(pattern.data());
  fs::permissions(stranger, fs::perms(0755));
  std::ofstream(stranger / "openvpn") << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(stranger / "openvpn", fs::perms(0755));
  const bool root = ::geteuid() == 0;
  const std::string uid = "--reuid=65534";
  const std::string gid = "--regid=65534";
  const auto term = &testing::fakeopenvpn::FakePrograms::set_term;
  const auto ignore_term = &testing::fakeopenvpn::FakePrograms::set_ignore_term;
  const char* const ended = "left running by an earlier run, has ended";
  const struct {
    const char* name;
    void (testing::fakeopenvpn::FakePrograms::*behaviour)() const;
    std::string config;
    bool ended;
    const char* log;
    std::vector<std::string> command{};  // empty: the stand-in openvpn, which files its pid itself
  } cases[] = {
      {"openvpn on the copy", term, copy, true, ended},
      {"openvpn on the copy that ignores SIGTERM", ignore_term, copy, true,
       "left running by an earlier run, did not end within 300ms of SIGTERM and was killed"},
      {"openvpn on an earlier version's copy", term, earlier, true, ended},
      {"openvpn on a profile of the profile folder", term, Profiles() + "/user.ovpn", true, ended},
      {"openvpn on another configuration", term, (root_ / "other.ovpn").string(), false, ""},
      {"openvpn on a file beside the profile folder", term, Profiles() + ".old/user.ovpn", false, ""},
      {"openvpn on a file below the profile folder", term, Profiles() + "/x/user.ovpn", false, ""},
      {"another program", term, copy, false, "", {"sleep", "100000"}},
      {"openvpn on the copy, of another user",
       term,
       copy,
       false,
       "",
       {"setpriv", uid, gid, "--clear-groups", (stranger / "openvpn").string(), "--config", copy}},
  };
  places_.stop_grace = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && c.command.size() > 1 && c.command[0] == "setpriv") continue;
    ((*programs_).*c.behaviour)();
    fs::remove(root_ / "bin" / "signals");
    const std::size_t calls = programs_->calls().size();
    std::vector<std::string> args = {"--config", c.config, "--writepid", places_.pid_file};
    std::string program = programs_->openvpn();
    if (!c.command.empty()) {
      program = c.command.front();
      args.assign(c.command.begin() + 1, c.command.end());
    }
    auto left = ChildProcess::Start({.program = program, .args = args, .output = Output::Discard});
    ASSERT_TRUE(left) << left.error().message();
    const std::string proc = "/proc/" + std::to_string((*left)->pid());
    if (c.command.empty()) {
      ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == calls + 1; }));
    } else {
      // Once it runs what it was started for.
      const std::string name = c.command[0] == "setpriv" ? "openvpn" : c.command[0];
      ASSERT_TRUE(Eventually([&] { return ReadText(proc + "/comm") == name + "\n"; }));
      std::ofstream(places_.pid_file, std::ios::trunc) << (*left)->pid() << "\n";
    }
    const std::size_t logged = LogCount("left running by an earlier run");

    auto manager = NewManager();
    ASSERT_TRUE(manager);
    const bool gone = ::kill((*left)->pid(), 0) != 0 || ReadText(proc + "/stat").find(") Z ") != std::string::npos;
    EXPECT_EQ(gone, c.ended);
    EXPECT_EQ(fs::exists(places_.pid_file), !c.ended);
    EXPECT_EQ(LogCount("left running by an earlier run") - logged, c.ended ? 1u : 0u);
    if (*c.log != '\0') {
      EXPECT_TRUE(Logged(c.log));
    }
    if (c.behaviour == term && c.ended) {
      EXPECT_EQ(programs_->terms(), 1) << "asked to end, as a switch-off asks";
    }
    manager.reset();
    (*left)->Terminate();  // what was left alone
    (void)(*left)->Wait();
    fs::remove(places_.pid_file);
  }
  fs::remove_all(stranger);
}

// openvpn gets SIGTERM when the thread that started it goes, as it does when the daemon dies: it
// then removes its routes on its way out instead of staying behind.
TEST_F(ManagerTest, OpenvpnIsAskedToEndWhenItsStarterGoes) {
  programs_->set_term();
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] {
    auto started = ChildProcess::Start({.program = programs_->openvpn(),
                                        .args = {"--config", "x"},
                                        .output = Output::Discard,
                                        .parent_death_signal = SIGTERM});
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
    ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));
  });
  starter.join();
  ASSERT_TRUE(child);
  const ProcessExit exit = child->Wait();
  EXPECT_FALSE(exit.error) << exit.error->message();
  EXPECT_EQ(programs_->terms(), 1);

  // A program that is not there is reported as a spawned one's is.
  auto missing = ChildProcess::Start({.program = "no-such-openvpn", .parent_death_signal = SIGTERM});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(exec: "no-such-openvpn": executable file not found in $PATH)");
}

// A profile's `user` and `group` have openvpn give up root's credentials, and the kernel then clears
// its parent-death signal: the keeper between the two holds it, and asks the program to end when the
// thread that started it goes.
TEST_F(ManagerTest, AProgramThatGivesUpRootStillEndsWhenItsStarterGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changes credentials: needs root";
  std::unique_ptr<ChildProcess> child;
  pid_t program = 0;
  std::thread starter([&] {
    auto started = ChildProcess::Start({.program = "setpriv",
                                        .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "100000"},
                                        .output = Output::Discard,
                                        .parent_death_signal = SIGTERM,
                                        .keeper = testing::fakeopenvpn::KeeperProgram(),
                                        .keeper_grace = std::chrono::minutes(1)});
    ASSERT_TRUE(started) << started.error().message();
    child = std::move(*started);
    // The keeper's one child, once it runs as nobody.
    const std::string keeper = std::to_string(child->pid());
    ASSERT_TRUE(Eventually([&] {
      program = std::atoi(ReadText("/proc/" + keeper + "/task/" + keeper + "/children").c_str());
      const std::string status = ReadText("/proc/" + std::to_string(program) + "/status");
      return program > 0 && status.find("\nUid:\t65534\t") != std::string::npos && status.starts_with("Name:\tsleep\n");
    }));
  });
  starter.join();
  ASSERT_TRUE(child);
  auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
  const bool in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!in_time) child->Terminate();
  ASSERT_TRUE(in_time) << "the program outlived its starter";
  const ProcessExit exit = ended.get();
  ASSERT_TRUE(exit.error);
  EXPECT_EQ(exit.error->message(), "signal: Terminated") << "the program's own end, through the keeper";
  EXPECT_NE(::kill(program, 0), 0);
}

// A profile that reached the folder without today's check (an older version left it) is read again
// before openvpn would act on it: nothing runs on it, the status says the switch failed and the
// error why.
TEST_F(ManagerTest, AProfileThatFailsTheCheckNowIsNotStarted) {
  programs_->set_wait();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  WriteProfile("old.ovpn", "client\ndev tun\nremote 192.0.2.1 1194\nmemstats /etc/passwd\n");
  ASSERT_TRUE(manager->Start("user.ovpn"));
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));

  const auto started = manager->Start("old.ovpn");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind(R"(old.ovpn: profile directive "memstats" is not allowed (line 4))", 0), 0u)
      << started.error().message();
  // The switch was to the refused profile: what ran before is stopped too.
  EXPECT_FALSE(manager->client());
  EXPECT_EQ(manager->Config().Status, "connect failed");
  EXPECT_TRUE(Logged("profile old.ovpn refused, openvpn not started"));

  // The same through the switch and through the restart after a lost management socket.
  manager->SetProfile("old.ovpn");
  EXPECT_FALSE(manager->apply(true));
  const Setting setting = manager->GetSetting();
  EXPECT_FALSE(manager->client());
  EXPECT_EQ(setting.config.Status, "connect failed");
  EXPECT_EQ(programs_->calls().size(), 1u);
}

TEST_F(ManagerTest, ACleanExitRunsSevenTimesAnErrorOnce) {
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  programs_->set_exit(0);
  ASSERT_TRUE(manager->Start("user.ovpn"));
  auto client = manager->client();
  // The runner ends by itself after the seventh clean exit; only then are the counts final.
  ASSERT_TRUE(Eventually([&] { return client->ended(); }));
  EXPECT_EQ(client->runs(), 7);
  EXPECT_FALSE(client->err());
  EXPECT_EQ(programs_->calls().size(), 7u);

  programs_->set_exit(1);
  ASSERT_TRUE(manager->Start("user.ovpn"));
  client = manager->client();
  ASSERT_TRUE(Eventually([&] { return client->ended(); }));
  ASSERT_TRUE(client->err().has_value());
  EXPECT_EQ(client->err()->message(), "exit status 1");
  EXPECT_EQ(client->runs(), 1);
  EXPECT_EQ(programs_->calls().size(), 8u);
}

TEST_F(ManagerTest, StopEndsTheRerunPauseAtOnce) {
  places_.rerun_pause = std::chrono::hours(1);
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  programs_->set_exit(0);
  ASSERT_TRUE(manager->Start("user.ovpn"));
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));
  ASSERT_TRUE(manager->Stop());  // would hang for the hour otherwise
  EXPECT_EQ(programs_->calls().size(), 1u);
}

TEST_F(ManagerTest, StopWithoutAClientStillResetsTheLiveState) {
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(
      manager->UpdateStatusEvent(R"({"connected":true,"network":{"localIp":"10.8.0.6","remoteIp":"192.0.2.1"}})"));
  fs::create_directories(fs::path(places_.pid_file).parent_path());
  std::ofstream(places_.pid_file) << "123\n";
  ASSERT_TRUE(manager->Stop());
  const OvpnConfig config = manager->Config();
  EXPECT_FALSE(config.Connected);
  EXPECT_EQ(config.Status, "disconnected");
  EXPECT_EQ(config.Nwk, OvpnNetwork{});
  EXPECT_FALSE(fs::exists(places_.pid_file));
}

TEST_F(ManagerTest, EveryStartRotatesTheLog) {
  programs_->set_wait();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");
  ASSERT_TRUE(manager->Start("user.ovpn"));
  ASSERT_TRUE(Eventually([&] { return programs_->logrotate_calls().size() == 1; }));
  EXPECT_EQ(programs_->logrotate_calls()[0], places_.logrotate_rule);
  EXPECT_EQ(ReadText(places_.logrotate_rule), "su root root\n" + places_.log_file +
                                                  " {\n\trotate 2\n\tsize 5M\n\tcopytruncate\n\tmissingok\n"
                                                  "\tnotifempty\n}\n");
  EXPECT_EQ(Mode(places_.logrotate_rule), 0644u);
  ASSERT_TRUE(Eventually([&] { return Logged("rotate log file success"); }));

  programs_->set_logrotate_exit(1);
  ASSERT_TRUE(manager->Start("user.ovpn"));
  ASSERT_TRUE(Eventually([&] { return Logged("rotate log file failed: exit status 1"); }));
  EXPECT_TRUE(Logged("rotate log file failed: error: skipping"));
  ASSERT_TRUE(manager->Stop());
  EXPECT_TRUE(Logged("close rotate"));
}

TEST_F(ManagerTest, ProfileRulesChooseWhatRuns) {
  programs_->set_wait();
  auto manager = NewManager();
  ASSERT_TRUE(manager);
  WriteProfile("user.ovpn");

  // An unknown profile changes nothing, even with "enable".
  auto updated = manager->UpdateSetting(R"({"profile":"other.ovpn","enable":true})");
  EXPECT_EQ(updated.error().message(), "target profile is not found");
  EXPECT_FALSE(manager->GetEnable());
  EXPECT_TRUE(programs_->calls().empty());

  ASSERT_TRUE(manager->UpdateSetting(R"({"profile":"user.ovpn"})"));
  EXPECT_EQ(manager->GetProfile(), "user.ovpn");
  EXPECT_EQ(manager->UserProfile(), "user.ovpn");
  EXPECT_FALSE(manager->GetEnable());
  ASSERT_TRUE(manager->UpdateSetting(R"({"enable":"true"})"));
  EXPECT_TRUE(manager->GetEnable());
  ASSERT_TRUE(manager->client());
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 1; }));

  // The service profile takes over and hands back to the user's.
  ASSERT_TRUE(manager->UpdateVoqSetting(R"({"profile":")" + ipc::Base64Encode("dev tun\nremote 192.0.2.1\n") +
                                        R"(","enable":true})"));
  EXPECT_EQ(ReadText(Profiles() + "/voq.ovpn"), "dev tun\nremote 192.0.2.1\n");
  EXPECT_EQ(manager->GetProfile(), "voq.ovpn");
  ASSERT_TRUE(Eventually([&] { return programs_->calls().size() == 2; }));
  EXPECT_EQ(programs_->configs()[1], "dev tun\nremote 192.0.2.1\n");
  ASSERT_TRUE(manager->UpdateVoqSetting(R"({"enable":false})"));
  EXPECT_EQ(manager->GetProfile(), "user.ovpn");
  EXPECT_FALSE(manager->GetEnable());
  EXPECT_FALSE(manager->client());

  EXPECT_EQ(manager->UpdateVoqSetting(R"({"profile":"%%%"})").error().message().rfind("illegal base64", 0), 0u);

  // Deleting clears both names; with no user profile the service's "off" leaves none.
  EXPECT_EQ(manager->DelClientConfig("gone.ovpn").error().message(), "target profile is not found");
  ASSERT_TRUE(manager->DelClientConfig("user.ovpn"));
  EXPECT_FALSE(fs::exists(Profiles() + "/user.ovpn"));
  EXPECT_EQ(manager->GetProfile(), "");
  EXPECT_EQ(manager->UserProfile(), "");
  ASSERT_TRUE(manager->UpdateVoqSetting(R"({"enable":true})"));
  ASSERT_TRUE(manager->UpdateVoqSetting(R"({"enable":false})"));
  EXPECT_EQ(manager->GetProfile(), "");
  EXPECT_FALSE(manager->client());
  // Switching on with no profile at all fails and starts nothing.
  EXPECT_EQ(manager->apply(true).error().message(), "missing profile name");
  EXPECT_FALSE(manager->client());
}

}  // namespace
}  // namespace voq::pkg::voq::openvpn
