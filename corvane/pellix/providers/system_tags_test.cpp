/*
 * Tests DevDB with a bus client and the hub's system tags file, covering type declaration, the
 * saved list and the life of publisher threads. A recording hook stands in for a service: it
 * counts its calls, keeps its arguments and blocks until its context is cancelled. Starting is
 * asynchronous, so the tests poll for it, while stopping joins the thread, so its effects are
 * checked at once. Each DevDB borrows the fixture's client and is gone before TearDown releases
 * it.
 */
#include "corvane/pellix/providers/system_tags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "corvane/pellix/providers/hub_test_fixture.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::providers {
namespace {

using testing::HubTest;
using voq::testing::support::Eventually;
namespace task = voq::internal::task;

// The provider is fixed to "system", which makes a tag's topic equal to its name on the bus, such
// as "system/cpu/load".
model::SystemTag Tag(std::string source, std::string name, std::string type = "int32", std::uint64_t duration = 0) {
  model::SystemTag tag;
  tag.PrvdName = "system";
  tag.SrcName = std::move(source);
  tag.TagName = std::move(name);
  tag.DataType = std::move(type);
  tag.Access = "r";
  tag.Duration = duration;
  return tag;
}

// A publishing hook that records its calls and runs until its context ends.
class Publisher {
 public:
  // The hook captures this object by pointer, so the Publisher must outlive any thread that runs
  // it.
  model::SystemTagHookFunc Hook() {
    return [this](vartek::Tagf* client, const std::vector<std::string>& topics, std::uint64_t period,
                  const task::ContextPtr& context) {
      {
        std::lock_guard lock(mutex_);
        ++running_;
        ++calls_;
        lastTopics_ = topics;
        lastPeriod_ = period;
        lastClient_ = client;
      }
      // The wait happens with mutex_ released; holding it would block running() and the other
      // readers until the context ended.
      context->wait();
      std::lock_guard lock(mutex_);
      // The count drops before the hook returns, and so before a join completes. That lets a test
      // expect 0 right after a stop.
      --running_;
    };
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> lastTopics() {
    std::lock_guard lock(mutex_);
    return lastTopics_;
  }
  std::uint64_t lastPeriod() {
    std::lock_guard lock(mutex_);
    return lastPeriod_;
  }
  vartek::Tagf* lastClient() {
    std::lock_guard lock(mutex_);
    return lastClient_;
  }

 private:
  std::mutex mutex_;
  int running_ = 0;
  int calls_ = 0;
  std::vector<std::string> lastTopics_;
  std::uint64_t lastPeriod_ = 0;
  vartek::Tagf* lastClient_ = nullptr;
};

class SystemTagsTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    client_ = std::move(*vartek::NewClientProv("pellix"));
  }
  void TearDown() override {
    // Released before the base fixture is torn down, the reverse of the order in SetUp.
    client_.reset();
    HubTest::TearDown();
  }
  std::unique_ptr<DevDB> Make() { return std::make_unique<DevDB>(log_.Entry(), client_.get()); }

  std::unique_ptr<vartek::Tagf> client_;
};

// Types are declared at registration, not when a topic is enabled, so a null hook is enough here.
TEST_F(SystemTagsTest, TypesAreDeclaredOnTheBus) {
  auto db = Make();
  db->AddSystemTags({Tag("cpu", "count", "int"), Tag("cpu", "mask", "uint"), Tag("cpu", "raw", "bytearray"),
                     Tag("cpu", "flag", "bool"), Tag("cpu", "load", "float")},
                    nullptr);
  EXPECT_EQ(client_->GetTagType("system/cpu/count"), vartek::kInt64);
  EXPECT_EQ(client_->GetTagType("system/cpu/mask"), vartek::kUint64);
  EXPECT_EQ(client_->GetTagType("system/cpu/raw"), 12);
  EXPECT_EQ(client_->GetTagType("system/cpu/load"), 9);
  // "bool" is no type name: the bus refuses code 241 and the tag stays without a declared type.
  EXPECT_EQ(client_->GetTagType("system/cpu/flag"), -1);
  const auto onBus = vartek::Tagf::GetAllTags();
  EXPECT_NE(std::find(onBus.begin(), onBus.end(), "system/cpu/count"), onBus.end());
  EXPECT_EQ(std::find(onBus.begin(), onBus.end(), "system/cpu/flag"), onBus.end());
  // All five tags are listed, including "flag": a refused type affects the bus only, not the
  // database.
  EXPECT_EQ(db->GetProfile().size(), 5U);
}

TEST_F(SystemTagsTest, TheListServedIsTheLastOneListedOrLoaded) {
  const std::string file = helper::CurrentHubDefaults()->system_tags_file;
  {
    auto db = Make();
    // Constructing the database has already created the file with an empty list.
    EXPECT_EQ(testing::ReadText(file), "[]");
    db->AddSystemTags({Tag("cpu", "a"), Tag("cpu", "b")}, nullptr);
    // Len counts the cached list, which registration does not touch; the GetProfile call below
    // raises it from 0 to 2.
    EXPECT_EQ(db->Len(), 0);
    EXPECT_EQ(db->GetProfile().size(), 2U);
    EXPECT_EQ(db->Len(), 2);
    const auto saved = testing::ReadText(file);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"tagName\": \"a\""), std::string::npos) << *saved;
    EXPECT_NE(saved->find("\"tagName\": \"b\""), std::string::npos) << *saved;
    EXPECT_EQ(testing::ReadText(file + ".backup"), saved);
  }
  // After a restart, with nothing registered yet, the saved list is served.
  auto db = Make();
  EXPECT_EQ(db->Len(), 2);
  const auto tags = db->GetProfile();
  ASSERT_EQ(tags.size(), 2U);
  // The list follows the key order of the map, so "system/cpu/a" comes before "system/cpu/b".
  EXPECT_EQ(tags[0].TagName, "a");

  // A file that is not a list of tags starts empty.
  std::ofstream(file) << R"({"not":"a list"})";
  // The object is valid JSON but not an array, so decoding gives nothing and the cache stays
  // empty.
  EXPECT_EQ(Make()->Len(), 0);
}

TEST_F(SystemTagsTest, APublisherRunsWhileOneOfItsTopicsIsWanted) {
  auto db = Make();
  Publisher publisher;
  db->AddSystemTags({Tag("cpu", "load", "float", 500), Tag("cpu", "temp")}, publisher.Hook());
  EXPECT_TRUE(log_.Contains("added system tag[system/cpu/load)system/cpu/temp)] publish routine."));
  // Registration alone starts no thread.
  EXPECT_EQ(publisher.calls(), 0);

  ASSERT_TRUE(db->EnableTag("system/cpu/load", 1000));
  // EnableTag returns once the thread is created, perhaps before the hook has run, hence the
  // polling.
  ASSERT_TRUE(Eventually([&] { return publisher.running() == 1; }));
  EXPECT_EQ(publisher.lastTopics(), (std::vector<std::string>{"system/cpu/load", "system/cpu/temp"}));
  // The period comes from the first tag's Duration of 500, neither from the interval of 1000 given
  // to EnableTag nor from the second tag's 0.
  EXPECT_EQ(publisher.lastPeriod(), 500U);
  EXPECT_EQ(publisher.lastClient(), client_.get());
  // The second topic joins the publisher already running. When "load" is released, "temp" is still
  // wanted, so the hook keeps running and has been called just once.
  ASSERT_TRUE(db->EnableTag("system/cpu/temp", 1000));
  ASSERT_TRUE(db->DisableTag("system/cpu/load"));
  EXPECT_EQ(publisher.running(), 1);
  EXPECT_EQ(publisher.calls(), 1);
  ASSERT_TRUE(db->DisableTag("system/cpu/temp"));
  // Stopping waits for the hook to end.
  EXPECT_EQ(publisher.running(), 0);
  EXPECT_TRUE(log_.Contains("system tag publisher stopped, tags:[system/cpu/load system/cpu/temp]"));

  EXPECT_EQ(db->EnableTag("system/mem/free", 1000).error(), Error("tag topic:system/mem/free is not found in db"));
  EXPECT_EQ(db->DisableTag("system/mem/free").error(), Error("tag topic:system/mem/free is not found in db"));
}

TEST_F(SystemTagsTest, RegisteringARunningGroupAgainStopsItsPublisher) {
  auto db = Make();
  Publisher before;
  Publisher after;
  db->AddSystemTags({Tag("cpu", "load")}, before.Hook());
  ASSERT_TRUE(db->EnableTag("system/cpu/load", 0));
  ASSERT_TRUE(Eventually([&] { return before.running() == 1; }));
  db->AddSystemTags({Tag("cpu", "load")}, after.Hook());
  // AddSystemTags joins the replaced publisher before it returns, so no polling is needed.
  EXPECT_EQ(before.running(), 0);
  // The replacement does not inherit the wanted topics and stays idle until the topic is enabled
  // again.
  EXPECT_EQ(after.calls(), 0);
  ASSERT_TRUE(db->EnableTag("system/cpu/load", 0));
  ASSERT_TRUE(Eventually([&] { return after.running() == 1; }));

  // Removal stops it too; a group never added only says so, its tags still leave the list.
  db->RmSystemTags({Tag("cpu", "load")});
  EXPECT_EQ(after.running(), 0);
  EXPECT_TRUE(log_.Contains("remove system tag[system/cpu/load)] publish routine."));
  db->AddSystemTags({Tag("mem", "free"), Tag("mem", "used")}, nullptr);
  // The key built from "free" alone is "system/mem/free)", while the group is stored under
  // "system/mem/free)system/mem/used)". No hook is found, yet the definition of "free" is erased
  // and only "used" remains listed.
  db->RmSystemTags({Tag("mem", "free")});
  EXPECT_TRUE(log_.Contains("no hook in system tags, key:system/mem/free)"));
  const auto tags = db->GetProfile();
  ASSERT_EQ(tags.size(), 1U);
  EXPECT_EQ(tags[0].TagName, "used");
}

TEST_F(SystemTagsTest, CloseEndsEveryPublisherAndAPrefixMatchesEitherGroup) {
  // Both publishers are declared outside the block so that they outlive the database's threads and
  // can still be read after it is destroyed.
  Publisher load;
  Publisher load5;
  {
    auto db = Make();
    db->AddSystemTags({Tag("cpu", "load")}, load.Hook());
    db->AddSystemTags({Tag("cpu", "load5")}, load5.Hook());
    ASSERT_TRUE(db->EnableTag("system/cpu/load", 0));
    // "system/cpu/load" is contained in the keys of both groups, so the check accepts either
    // publisher.
    ASSERT_TRUE(Eventually([&] { return load.running() + load5.running() == 1; }));
    // Only the second group's key contains "system/cpu/load5", so after this call load5 must be
    // running whichever group the first call chose.
    ASSERT_TRUE(db->EnableTag("system/cpu/load5", 0));
    ASSERT_TRUE(Eventually([&] { return load5.running() == 1; }));
  }
  // Leaving the block destroyed the database, and its destructor joined the publishers.
  EXPECT_EQ(load.running() + load5.running(), 0);
}

}  // namespace
}  // namespace voq::corvane::pellix::providers
