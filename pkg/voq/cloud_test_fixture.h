#pragma once
// The service's test world plus the fake cloud: its service API and its registration service over
// HTTPS, with a test PKI made once per suite. The fake's production hosts are for the test to point
// the cloud defaults at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/voq/test_fixture.h"
#include "testing/fakecloud/fake_cloud.h"

namespace voq::pkg::voq {

class CloudServiceTest : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "voq-cloud-pki-XXXXXX").string();
    pki_folder_ = new std::filesystem::path(::mkdtemp(pattern.data()));
    pki_ = new testing::fakecloud::CloudPKI(testing::fakecloud::MakeCloudPKI(*pki_folder_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*pki_folder_);
    delete pki_;
    delete pki_folder_;
  }

  void SetUp() override {
    ServiceTest::SetUp();
    auto started = testing::fakecloud::FakeCloud::Start(testing::fakecloud::LoopbackOptions(*pki_));
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);
  }
  void TearDown() override {
    if (cloud_) cloud_->stop();
    ServiceTest::TearDown();
  }

  // The PEM text of the root that verifies the fake cloud.
  static std::string RootPEM() { return conf::ReadFile(pki_->root.cert.string()).value(); }

  static inline std::filesystem::path* pki_folder_ = nullptr;
  static inline testing::fakecloud::CloudPKI* pki_ = nullptr;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
};

}  // namespace voq::pkg::voq
