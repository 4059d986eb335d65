/*
 * Decodes a sample profile, encodes it back, feeds the decoder inputs it must refuse, and checks
 * the paths and table after start-up.
 */
#include "corvane/sysman/system/device/device.h"

#include <gtest/gtest.h>

namespace voq::corvane::sysman::system::device {
namespace {

TEST(DeviceProfileTest, DecodesTheGeneralAnswerAndRefusesWrongKinds) {
  // The unknown member "extra" and the absent ones, such as "hostName", must not make decoding
  // fail.
  auto profile = ProfileFromJSON(nlohmann::json::parse(R"({"modelName":"M1","serialNumber":"SN9",
      "firmwareVersion":"1.2.3","memorySize":1024,"disk":[{"name":"sd","mount":"/media/sd","total":10,
      "free":4,"used":6,"percent":60.5,"tags":{"used":"6B"}}],"extra":true})"));
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->ModelName, "M1");
  EXPECT_EQ(profile->SerialNumber, "SN9");
  ASSERT_EQ(profile->Disks.size(), 1u);
  EXPECT_EQ(profile->Disks[0].Mount, "/media/sd");
  EXPECT_EQ(profile->Disks[0].Total, 10u);
  EXPECT_DOUBLE_EQ(profile->Disks[0].Percent, 60.5);
  EXPECT_EQ(profile->Disks[0].Tags.Used, "6B");

  nlohmann::ordered_json out = *profile;
  // With sorted keys "biosVersion" would come first, so this proves that the declared order is
  // kept.
  EXPECT_EQ(out.begin().key(), "description");
  EXPECT_EQ(out["disk"][0]["tags"]["used"], "6B");

  // In turn: not an object, text for a number, an object for the list, and a negative size that
  // the unsigned check catches.
  for (const char* bad : {R"([])", R"({"memorySize":"big"})", R"({"disk":{}})", R"({"disk":[{"total":-1}]})"}) {
    EXPECT_FALSE(ProfileFromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(DeviceProfileTest, StartUpSetsThePathsAndTheMemoryTable) {
  // The path variables are empty before this call.
  Init();
  EXPECT_EQ(SystemFolderPath(), "/var/orvanta/data/systems/system");
  EXPECT_EQ(GeneralFilePath(), "/var/orvanta/data/systems/system/general.json");
  EXPECT_EQ(MemoryFigureTypes().size(), 7u);
  EXPECT_EQ(MemoryFigureTypes().at("memoryUsage"), "uint64");
}

}  // namespace
}  // namespace voq::corvane::sysman::system::device
