/*
 * Checks that the virtual tag list and its file stay in step through adding, updating, deleting
 * and reloading, and that refused changes leave the file alone. Most checks use their own Virtual
 * object; the process-wide one is tested in a child process that reports through its exit code.
 */
#include "corvane/pellix/providers/virtual_tags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/pellix/providers/hub_test_fixture.h"

namespace voq::corvane::pellix::providers {
namespace {

using testing::HubTest;
using testing::MakeAccess;
using testing::MakeTag;

using VirtualTagsTest = HubTest;

TEST_F(VirtualTagsTest, DefinitionsAreKeptInMemoryAndInTheFile) {
  const std::string file = helper::CurrentHubDefaults()->virtual_tags_file;
  Virtual tags(log_.Entry());
  EXPECT_EQ(testing::ReadText(file), "{}");

  ASSERT_TRUE(tags.Add(MakeTag("virtual", "s", "t")));
  const auto once = testing::ReadText(file);
  EXPECT_EQ(tags.Add(MakeTag("virtual", "s", "t", "r")).error(), Error("tag existed"));
  // The refused Add carried a different access, so unchanged text shows that the stored definition
  // was not replaced.
  EXPECT_EQ(testing::ReadText(file), once);
  EXPECT_EQ(tags.Add(MakeTag("system", "s", "t")).error(), Error("system key is preserved for internal use"));
  EXPECT_EQ(tags.Update(MakeTag("virtual", "s", "none")).error(), model::ErrTagNotExist);
  EXPECT_EQ(tags.Delete(MakeTag("virtual", "s", "none")).error(), model::ErrTagNotExist);

  ASSERT_TRUE(tags.Add(MakeTag("virtual", "s", "u")));
  ASSERT_TRUE(tags.Update(MakeTag("virtual", "s", "u", "w")));
  // Delete looks only at the topic, so an access that differs from the stored one does not matter.
  ASSERT_TRUE(tags.Delete(MakeTag("virtual", "s", "t", "anything")));
  EXPECT_EQ(tags.Len(), 1);
  // The exact text pins the saved layout: topics as keys, the order of the fields and an indent of
  // one space per level.
  EXPECT_EQ(testing::ReadText(file),
            "{\n \"virtual/s/u\": {\n  \"prvdName\": \"virtual\",\n  \"srcName\": \"s\",\n  \"tagName\": \"u\",\n"
            "  \"dataType\": \"int32\",\n  \"dataSize\": 0,\n  \"dataUnit\": \"\",\n  \"access\": \"w\"\n }\n}");

  // A restart reads them back.
  Virtual again(log_.Entry());
  ASSERT_EQ(again.GetTagList().size(), 1U);
  EXPECT_EQ(again.GetTagList()[0], MakeTag("virtual", "s", "u", "w"));
}

TEST_F(VirtualTagsTest, AFileThatIsNoObjectStartsEmptyAndIsOverwritten) {
  const std::string file = helper::CurrentHubDefaults()->virtual_tags_file;
  // The test writes the file before any provider exists, so it has to make the directory itself.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "[1, 2]";
  Virtual tags(log_.Entry());
  // An array is valid JSON but not an object, so loading stops with an empty list; the Add below
  // then replaces the text.
  EXPECT_EQ(tags.Len(), 0);
  ASSERT_TRUE(tags.Add(MakeTag("virtual", "s", "t")));
  EXPECT_NE(testing::ReadText(file)->find("virtual/s/t"), std::string::npos);
}

// The process-wide provider lives as long as the process, so it is made in a child process of its
// own: the test can run again in one process, and no other test sees it.
TEST_F(VirtualTagsTest, EveryConstructorCallGivesTheSameProvider) {
  // This style runs the test binary anew for the child, so the static instance does not exist
  // there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 1 for the Add, 2 for two different instances, 3 for a
  // wrong count.
  EXPECT_EXIT(
      {
        auto first = NewVirtualTagMgr(log_.Entry("first"));
        if (!first->Add(MakeTag("virtual", "s", "t"))) ::_exit(1);
        testing::LogLines other;
        auto second = NewVirtualTagMgr(other.Entry("second"));
        if (first.get() != second.get()) ::_exit(2);
        ::_exit(second->Len() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voq::corvane::pellix::providers
