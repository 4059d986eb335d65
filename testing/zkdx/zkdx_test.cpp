// The stand-in bus's own behaviour that the tag client's tests do not reach.
#include "testing/zkdx/zkdx.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vartek/zk_dx.h"

namespace voq::testing::zkdx {
namespace {

// Gives each test a root folder of its own, so entry files of one test are not found by another.
// The bus state belongs to the process, and Reset leaves clients alone, so each test destroys the
// clients it makes.
class ZkdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkdx-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    SetRoot(root_);
    Reset();
  }
  void TearDown() override {
    // Runs while the root still names the temporary folder, before the empty name below switches
    // back to the environment variable or the default.
    Reset();
    SetRoot("");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// Records the topics of each change record it receives, reading them like the bridge does.
struct Recorder {
  // Guards topics: the callback appends on the client's notifier thread while the test thread
  // waits or counts.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> topics;

  static void Callback(dx_t* client, const std::uint8_t* record, void* user_data) {
    auto* self = static_cast<Recorder*>(user_data);
    for (std::uint32_t slot = 0; slot < DX_SLOT_COUNT; ++slot) {
      // The slot bits start at the record's second byte, lowest bit first: slot 10 is bit 2 of
      // record[2].
      if ((record[1 + slot / 8] & (1u << (slot % 8))) == 0) continue;
      // Topics whose hashes collide share a slot, so a set bit only says that some tag in this
      // list changed; dx_tag_need_read picks out the unread ones.
      for (dx_tag_node_t* node = dx_lookup_head(client, slot); node != nullptr; node = node->next) {
        if (node->tag == nullptr || !dx_tag_need_read(node->tag)) continue;
        std::uint8_t buffer[4096];
        std::int32_t status = 0;
        std::uint64_t ts = 0;
        // The read gives the byte count or a negative result, and only status 1 counts as a value.
        // The value is dropped, as the tests need only the topic.
        if (dx_tag_read_with_source_params(node->tag, buffer, sizeof buffer, &status, &ts) < 0 || status != 1) continue;
        std::lock_guard lock(self->mutex);
        self->topics.emplace_back(dx_tag_get_topic(node->tag));
        self->changed.notify_all();
      }
    }
  }
  void WaitFor(const std::string& topic) {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a topic recorded earlier returns at once. There
    // is no time limit: a topic that never arrives hangs the test.
    changed.wait(lock, [&] { return std::find(topics.begin(), topics.end(), topic) != topics.end(); });
  }
};

int Publish(dx_t* client, const char* topic, std::int32_t value) {
  return dx_pub_topic_instant(client, topic, &value, 4, 3, 1);
}

TEST_F(ZkdxTest, WildcardsMatchOneLevelEach) {
  Recorder recorder;
  dx_t* subscriber = dx_new(nullptr, Recorder::Callback);
  dx_t* provider = dx_new("prov", nullptr);
  ASSERT_TRUE(subscriber && provider);
  dx_set_user_data(subscriber, &recorder);
  dx_set_new_tag_notify(subscriber, true);
  ASSERT_EQ(dx_sub_topic(subscriber, "p/+/t"), 0);
  ASSERT_EQ(dx_sub_topic(subscriber, "end/+/+"), 0);
  // Only three should match: "p/a/u" differs at the last level, "q/a/t" at the first, and
  // "p/c/t/x" has a level too many.
  for (const char* topic : {"p/a/t", "p/a/u", "q/a/t", "p/c/t/x", "p/b/t", "end/x/y"}) {
    ASSERT_EQ(Publish(provider, topic, 1), 0) << topic;
  }
  recorder.WaitFor("end/x/y");
  // One walk goes in slot order, not publish order, so "end/x/y" may be recorded while others are
  // still to be read.
  WaitIdle();
  // With its client gone, no callback can touch the recorder, so topics is read below without the
  // lock.
  dx_destroy(subscriber);
  std::sort(recorder.topics.begin(), recorder.topics.end());
  EXPECT_EQ(recorder.topics, (std::vector<std::string>{"end/x/y", "p/a/t", "p/b/t"}));
  dx_destroy(provider);
}

TEST_F(ZkdxTest, ChangesWaitWhileNotificationsAreOffAndMerge) {
  Recorder recorder;
  dx_t* subscriber = dx_new(nullptr, Recorder::Callback);
  dx_t* provider = dx_new("prov", nullptr);
  dx_set_user_data(subscriber, &recorder);
  ASSERT_EQ(dx_sub_topic(subscriber, "p/s/t"), 0);
  ASSERT_EQ(Publish(provider, "p/s/t", 1), 0);
  ASSERT_EQ(Publish(provider, "p/s/t", 2), 0);
  // Both publishes came while notifications were off; turning them on delivers the waiting record.
  dx_set_new_tag_notify(subscriber, true);
  recorder.WaitFor("p/s/t");
  WaitIdle();
  // The second publish found the tag already unread, so the two changes give one read.
  EXPECT_EQ(recorder.topics.size(), 1u);
  dx_destroy(subscriber);
  dx_destroy(provider);
}

TEST_F(ZkdxTest, EntriesAreFilesThatOutliveTheProcessesKnowledge) {
  dx_t* provider = dx_new("prov", nullptr);
  ASSERT_NE(dx_tag_provider_new(provider, "p/s/t", 3, 4, 2), nullptr);
  ASSERT_EQ(Publish(provider, "p/s/t", 77), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/p/s/t"));
  EXPECT_EQ(EntryPath("p/s/t"), root_ + "/p/s/t");

  // As if another process left the entry: a new client attaches it and reads the value.
  ForgetEntries();
  dx_t* reader = dx_new(nullptr, nullptr);
  dx_tag_t* tag = dx_tag_consumer_new(reader, "p/s/t");
  ASSERT_NE(tag, nullptr);
  std::int32_t value = 0;
  std::int32_t status = 0;
  std::uint64_t ts = 0;
  ASSERT_EQ(dx_tag_read_with_source_params(tag, &value, 4, &status, &ts), 4);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(value, 77);
  // A buffer shorter than the value is refused, not overrun.
  ASSERT_EQ(dx_tag_read_with_source_params(tag, &value, 3, &status, &ts), -1);

  // Topics that would leave the root are refused.
  EXPECT_EQ(dx_tag_consumer_new(reader, "../x/y"), nullptr);
  EXPECT_EQ(Publish(provider, "p/../../y", 1), -1);
  // An empty level is refused too, even though this path stays under the root.
  EXPECT_EQ(InjectEntry("a//b", 3, {}, 1), -1);

  dx_destroy(reader);
  dx_destroy(provider);
  // Unlike ForgetEntries, this deletes the file.
  Reset();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/p/s/t"));
}

TEST_F(ZkdxTest, DestroyingTheProviderTagRemovesTheTopic) {
  dx_t* provider = dx_new("prov", nullptr);
  dx_tag_t* tag = dx_tag_provider_new(provider, "p/s/t", 11, 4000, 2);
  ASSERT_NE(tag, nullptr);
  // The four bytes are the three letters and the closing zero.
  EXPECT_EQ(dx_pub_topic_instant(provider, "p/s/t", "abc", 4, 11, 1), 0);
  // A type code other than the declared 11 is refused with -2.
  EXPECT_EQ(dx_pub_topic_instant(provider, "p/s/t", "abc", 4, 12, 1), -2);
  EXPECT_EQ(dx_tag_destroy(provider, tag), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/p/s/t"));
  EXPECT_EQ(dx_list_all_topics(), nullptr);
  dx_destroy(provider);
}

// Runs the publishing helper in a process of its own and gives its exit status.
int PublishElsewhere(const std::string& root, const std::string& topic, const std::vector<std::string>& values) {
  std::vector<std::string> args = {ZKDX_PUBLISH, root, topic};
  args.insert(args.end(), values.begin(), values.end());
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which cannot pass for success; 127 means the helper could
  // not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ZkdxTest, ChangesReachSubscribersInOtherProcesses) {
  // A socket that a process left behind when it ended: publishing drops it.
  const std::string stale = root_ + "/.zkdx-notify/1.1";
  std::filesystem::create_directories(root_ + "/.zkdx-notify");
  {
    // Closing a bound socket leaves its file on disk with nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  Recorder recorder;
  dx_t* subscriber = dx_new(nullptr, Recorder::Callback);
  dx_set_user_data(subscriber, &recorder);
  dx_set_new_tag_notify(subscriber, true);
  ASSERT_EQ(dx_sub_topic(subscriber, "p/+/t"), 0);
  ASSERT_EQ(PublishElsewhere(root_, "p/far/t", {"41", "42"}), 0);
  recorder.WaitFor("p/far/t");
  WaitIdle();
  dx_tag_t* tag = dx_get_tag(subscriber, "p/far/t");
  ASSERT_NE(tag, nullptr);
  std::int32_t value = 0;
  std::int32_t status = 0;
  std::uint64_t ts = 0;
  ASSERT_EQ(dx_tag_read_with_source_params(tag, &value, 4, &status, &ts), 4);
  // The helper had exited before the wait began, so the entry already holds the last value, even
  // if the recorder first woke for 41.
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(std::filesystem::exists(stale));

  // The topic declared afresh over there (a new file) is read from the new file here. The two
  // values before were read once or twice, as their notifications came together or apart: count
  // from what is there now.
  std::size_t reads_before = 0;
  {
    std::lock_guard lock(recorder.mutex);
    reads_before = recorder.topics.size();
  }
  ::unlink((root_ + "/p/far/t").c_str());
  ASSERT_EQ(PublishElsewhere(root_, "p/far/t", {"7"}), 0);
  // WaitFor would return at once, as the topic is already recorded, and WaitIdle covers only
  // changes that have reached this process. So this polls for a further read, sleeping 5 ms up to
  // 2000 times, about 10 seconds.
  ASSERT_TRUE([&] {
    for (int tries = 0; tries < 2000; ++tries) {
      WaitIdle();
      {
        std::lock_guard lock(recorder.mutex);
        if (recorder.topics.size() > reads_before) return true;
      }
      ::usleep(5000);
    }
    return false;
  }());
  // The tag was obtained before the file was replaced, so it must follow the topic to the new
  // file.
  ASSERT_EQ(dx_tag_read_with_source_params(tag, &value, 4, &status, &ts), 4);
  EXPECT_EQ(value, 7);
  dx_destroy(subscriber);
  // The process's own socket goes with its last subscriber.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/.zkdx-notify"));
}

}  // namespace
}  // namespace voq::testing::zkdx
