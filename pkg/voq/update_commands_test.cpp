// The commands "checkUpdate" and "triggerUpdate" as the cloud sends them: through the worker's
// DirectCmd, audited, to the service's update routes on the worker's own socket.
#include "pkg/voq/update_commands.h"

#include <gtest/gtest.h>

#include "internal/qzlog/qzlog.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/voq/register.h"
#include "pkg/voq/service_test_fixture.h"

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
    RegisterService(*worker_);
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

TEST_F(UpdateCommandsTest, CommandsReachTheUpdateRoutesAndAreAudited) {
  const struct {
    const char* name;
    const char* payload;
    const char* logged;
  } cases[] = {
      {"checkUpdate", R"({"patches":true})", "os update check requested"},
      {"triggerUpdate", R"({"requestBody":[{"name":"a"},{"name":"b","size":3},{"other":1}]})",
       R"(os update requested: ["a","b",""])"},
      {"triggerUpdate", "{}", "os update requested: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto reply = client_->DirectCmd(c.name, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statecode(), 200);
    EXPECT_EQ(reply->payload(), "accepted");
    EXPECT_TRUE(Logged(c.logged)) << LogText();
  }
  const auto entries = platform_->audit().entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto entry = json::parse(entries[i]);
    EXPECT_EQ(entry["auditId"], "CM01");
    EXPECT_EQ(entry["message"], std::string("Service received command ") + cases[i].name);
  }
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
