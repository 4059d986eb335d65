// The commands "checkUpdate" and "triggerUpdate" as the cloud sends them: through the worker's
// DirectCmd, audited, to the service's update routes on the worker's own socket.
#include "pkg/voq/update_commands.h"

#include <gtest/gtest.h>

#include "internal/qzlog/qzlog.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/voq/register.h"
#include "pkg/voq/service_test_fixture.h"
#include "testing/support/support.h"

namespace voq::pkg::voq::testing_service {
namespace {

using nlohmann::json;

class UpdateCommandsTest : public VoqServiceTest {
 protected:
  void SetUp() override {
    VoqServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // As the daemon assembles it.
    worker_->PostCommandReceive = [](const std::string& name, const std::string& payload, const std::string& reply,
                                     const std::optional<Error>& error) {
      internal::qzlog::PostCommandReceive(name, payload, reply, error);
    };
    worker_->AddService(kServiceName, kServiceDisplayName, NewWithFacade);
    worker_->CheckOSUpdate = CheckOSUpdate;
    worker_->ExecOSUpdate = ExecOSUpdate;
    worker_->Start((root_ / "ready").string());
    client_ = std::make_unique<pkg::ipc::Client>(internal::util::GetCloudSetting().RemoteCtrlUnixSock);
    const pkg::ipc::Metadata md = {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}},
                                   {pkg::ipc::kMetadataConnectionID, {"voq-1"}}};
    ASSERT_TRUE(client_->Connect(md, 100ms));
  }
  void TearDown() override {
    client_.reset();
    VoqServiceTest::TearDown();
  }

  std::unique_ptr<pkg::ipc::Client> client_;
};

TEST_F(UpdateCommandsTest, CommandsReachTheUpdateRelayAndAreAudited) {
  const auto check = client_->DirectCmd("checkUpdate", R"({"patches":true})");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->statecode() / 100, 2) << check->payload();
  // The scan runs on the relay's task; the installation waits for it to end ("busy" until then).
  ASSERT_TRUE(::voq::testing::support::Eventually([&] { return platform_->update().scans() == 1; }));

  std::optional<pkg::ipc::CmdReply> install;
  ASSERT_TRUE(::voq::testing::support::Eventually([&] {
    auto reply = client_->DirectCmd("triggerUpdate", R"({"requestBody":[{"name":"a"},{"name":"b","size":3},{"other":1}]})");
    if (!reply || reply->statecode() / 100 != 2) return false;
    install = *reply;
    return true;
  }));
  ASSERT_TRUE(::voq::testing::support::Eventually([&] { return platform_->update().installs().size() == 1; }));
  EXPECT_EQ(json::parse(platform_->update().installs()[0]), json::parse(R"(["a","b",""])"));

  // A successful installation leaves the relay busy: a second one is refused.
  const auto again = client_->DirectCmd("triggerUpdate", "{}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->statecode(), 400) << again->payload();

  const auto entries = platform_->audit().entries();
  ASSERT_GE(entries.size(), 3u);
  for (const auto& text : entries) EXPECT_EQ(json::parse(text)["auditId"], "CM01");
}

TEST_F(UpdateCommandsTest, ARequestWithoutAnAnswerIsAFailure) {
  client_.reset();
  StopWorker();
  const auto ctx = internal::task::Context::Background();
  for (const auto& result : {CheckOSUpdate(ctx, "voq-1", "checkUpdate", ""), ExecOSUpdate(ctx, "voq-1", "x", "")}) {
    EXPECT_EQ(result.code, 400);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.reply, result.error->message());
  }
}

}  // namespace
}  // namespace voq::pkg::voq::testing_service
