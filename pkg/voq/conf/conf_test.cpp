/*
 * Checks where the certificate folder lies and how Init creates it, tightens it or gives up. The
 * fixture points the process-wide folder path at a scratch root before each of its tests and
 * restores the platform's default afterwards.
 */
#include "pkg/voq/conf/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace voq::pkg::voq::conf {
namespace {

namespace fs = std::filesystem;

class CertFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; what an earlier run left is removed
    // first.
    root_ = fs::temp_directory_path() / ("conf_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    SetDefaultsForTesting(Defaults{(root_ / "p4" / "orvanta").string()});
  }
  void TearDown() override {
    SetDefaultsForTesting(Defaults{});
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST(CertFolderPath, DefaultIsThePlatformsBootDeviceFolder) {
  // The path is shared by the whole process, so the default is set explicitly rather than assumed.
  SetDefaultsForTesting(Defaults{});
  EXPECT_EQ(CertFolderPath(), "/boot_device/p4/orvanta/voqclient/voq_device_x509");
}

TEST_F(CertFolderTest, InitCreatesTheFolderOwnerOnly) {
  EXPECT_EQ(CertFolderPath(), (root_ / "p4/orvanta/voqclient/voq_device_x509").string());
  Init();
  ASSERT_TRUE(fs::is_directory(CertFolderPath()));
  EXPECT_EQ(fs::status(CertFolderPath()).permissions(), fs::perms::owner_all);
  Init();  // a second start finds it in place
  EXPECT_TRUE(fs::is_directory(CertFolderPath()));
}

TEST_F(CertFolderTest, InitTightensAFolderLeftWideOpen) {
  fs::create_directories(CertFolderPath());
  fs::permissions(CertFolderPath(), fs::perms(0775));
  Init();
  EXPECT_EQ(fs::status(CertFolderPath()).permissions(), fs::perms::owner_all);
}

TEST_F(CertFolderTest, InitIgnoresAFolderItCannotMake) {
  // A plain file named p4 blocks the parent path. Init returns nothing, so the missing folder is
  // the only sign.
  std::ofstream(root_ / "p4") << "a file where a folder belongs";
  Init();
  EXPECT_FALSE(fs::exists(CertFolderPath()));
}

}  // namespace
}  // namespace voq::pkg::voq::conf
