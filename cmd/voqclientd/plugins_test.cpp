// The worker as the daemon assembles it: the command audit reaches the platform's audit service.
#include "cmd/voqclientd/plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/util/settings.h"
#include "pkg/voq/conf/conf.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::cmd {
namespace {

using testing::fakeplatform::FakePlatform;
namespace orvanta = ::voq::corvane::pkg::orvanta;

TEST(RegisterUnits, AuditedCommandsPostTheirEvent) {
  // mkdtemp writes the generated name over the XXXXXX in place, so the pattern has to be a
  // writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "voqclientd-XXXXXX").string();
  const std::string folder = ::mkdtemp(pattern.data());
  // The fake platform has to be up before the defaults are filled, because its socket paths are
  // read from it.
  auto platform = FakePlatform::Start({.socket_dir = folder, .core_port = 0, .app_port = 0});
  ASSERT_TRUE(platform) << platform.error().message();
  orvanta::Defaults defaults;
  defaults.audit_socket = (*platform)->audit_socket();
  defaults.sms_socket = (*platform)->secrets_socket();
  // The service keeps its record, the plugins and the VPN their files in the test's folder.
  pkg::voq::conf::SetDefaultsForTesting(pkg::voq::conf::Defaults{folder + "/p4"});
  // A copy, not a reference, so the old values outlive the replacement below and can be put back
  // at the end.
  const auto previous_setting = internal::util::GetCloudSetting();
  auto setting = previous_setting;
  setting.ConfigFolderPath = folder + "/conf";
  internal::util::SetCloudSettingForTesting(setting);
  pkg::voq::ServiceDefaults voq_defaults;
  // Nothing creates these two programs in the fresh folder, so the test doesn't depend on an
  // openvpn or logrotate installed on the machine.
  voq_defaults.VPNPlaces.openvpn_program = folder + "/no-openvpn";
  voq_defaults.VPNPlaces.logrotate_program = folder + "/no-logrotate";
  voq_defaults.VPNPlaces.pid_file = folder + "/run/openvpn/qz-ovpn.pid";
  voq_defaults.VPNPlaces.log_folder = folder + "/log/openvpn";
  voq_defaults.VPNPlaces.log_file = folder + "/log/openvpn/openvpn.log";
  voq_defaults.VPNPlaces.logrotate_rule = folder + "/logrotate.d/openvpn";
  voq_defaults.VPNPlaces.management_socket = folder + "/mgmt/management.sock";
  {
    // The worker is declared after both scoped defaults and so is destroyed before them; the block
    // ends before the platform stops and the folder is removed.
    const pkg::voq::ScopedServiceDefaults scoped_service(std::move(voq_defaults));
    const orvanta::ScopedDefaults scoped(std::move(defaults));
    auto worker = pkg::remote::Worker::Manager(pkg::remote::WorkerOptions{});
    RegisterUnits(*worker);
    // The names repeat those in RegisterUnits, so a plugin renamed there has to be renamed here
    // too.
    for (const char* name : {"message uploader", "devicedb", "store", "appman", "apiV1"}) {
      EXPECT_NE(worker->GetPlugin(name), nullptr) << name;
    }
    // The cast gives null for a missing service as well as for one of another type, so the
    // assertion below covers both before ovpn() is called.
    auto* service = dynamic_cast<pkg::voq::Voq*>(worker->GetService("voq").get());
    ASSERT_NE(service, nullptr);
    EXPECT_NE(service->ovpn(), nullptr) << "the service has the VPN facade";
    EXPECT_TRUE(std::filesystem::exists(folder + "/conf/openvpn/conf.d/sample.ovpn"));
    ASSERT_TRUE(worker->PostCommandReceive) << "the command audit is not wired";
    // Calls the hook directly, without running a command; nullopt stands for a command that ended
    // without an error.
    worker->PostCommandReceive("orvanta-api-v1", R"({"method":"GET"})", "{}", std::nullopt);
    const auto entries = (*platform)->audit().entries();
    // The entries are read without waiting, so the event must have arrived by the time the hook
    // returns, and exactly once.
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = nlohmann::json::parse(entries.back());
    EXPECT_EQ(entry["auditId"], "CM01");
    EXPECT_EQ(entry["message"], "Service received command orvanta-api-v1");
  }
  (*platform)->stop();
  internal::util::SetCloudSettingForTesting(previous_setting);
  pkg::voq::conf::SetDefaultsForTesting(pkg::voq::conf::Defaults{});
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voq::cmd
