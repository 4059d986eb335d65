// The worker as the daemon assembles it: the command audit reaches the platform's audit service.
#include "cmd/voqclientd/plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvane/pkg/orvanta/defaults.h"
#include "pkg/voq/conf/conf.h"
#include "testing/fakeplatform/fake_platform.h"

namespace voq::cmd {
namespace {

using testing::fakeplatform::FakePlatform;
namespace orvanta = ::voq::corvane::pkg::orvanta;

TEST(RegisterUnits, AuditedCommandsPostTheirEvent) {
  std::string pattern = (std::filesystem::temp_directory_path() / "voqclientd-XXXXXX").string();
  const std::string folder = ::mkdtemp(pattern.data());
  auto platform = FakePlatform::Start({.socket_dir = folder, .core_port = 0, .app_port = 0});
  ASSERT_TRUE(platform) << platform.error().message();
  orvanta::Defaults defaults;
  defaults.audit_socket = (*platform)->audit_socket();
  defaults.sms_socket = (*platform)->secrets_socket();
  // The service keeps its record in the test's folder.
  pkg::voq::conf::SetDefaultsForTesting(pkg::voq::conf::Defaults{folder + "/p4"});
  {
    const orvanta::ScopedDefaults scoped(std::move(defaults));
    auto worker = pkg::remote::Worker::Manager(pkg::remote::WorkerOptions{});
    RegisterUnits(*worker);
    for (const char* name : {"store", "appman", "apiV1"}) EXPECT_NE(worker->GetPlugin(name), nullptr) << name;
    ASSERT_TRUE(worker->PostCommandReceive) << "the command audit is not wired";
    worker->PostCommandReceive("orvanta-api-v1", R"({"method":"GET"})", "{}", std::nullopt);
    const auto entries = (*platform)->audit().entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = nlohmann::json::parse(entries.back());
    EXPECT_EQ(entry["auditId"], "CM01");
    EXPECT_EQ(entry["message"], "Service received command orvanta-api-v1");
  }
  (*platform)->stop();
  pkg::voq::conf::SetDefaultsForTesting(pkg::voq::conf::Defaults{});
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace voq::cmd
