/*
 * Exercises the bounded table with a minimal message type. The tests fill it to its limit, then
 * check lookup, removal and ageing. Ageing gets a fixed time point, so no test has to wait.
 */
#include "internal/hashtable/messagetable.h"

#include <gtest/gtest.h>

namespace voq::internal::hashtable {
namespace {

using namespace std::chrono;

struct TestMessage {
  std::int64_t created_seconds = 0;
  [[nodiscard]] std::int64_t created() const { return created_seconds; }
};

// Cuts the time to whole seconds, the unit the table compares in.
std::shared_ptr<const TestMessage> Created(system_clock::time_point when) {
  return std::make_shared<TestMessage>(TestMessage{duration_cast<seconds>(when.time_since_epoch()).count()});
}

// With 499 entries held, 499 + 1 >= 500 refuses the next Put.
TEST(Messagetable, HoldsOneLessThanCapacity) {
  Messagetable<TestMessage> table(500);
  const auto now = system_clock::now();
  for (int id = 0; id < 499; ++id) ASSERT_TRUE(table.Put(id, Created(now))) << id;
  auto full = table.Put(499, Created(now));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "full");
  EXPECT_FALSE(table.Put(3, Created(now)));  // even replacing an id present
  EXPECT_EQ(table.Size(), 499u);

  // Capacity 1 holds nothing: 0 + 1 >= 1.
  Messagetable<TestMessage> tiny(1);
  EXPECT_FALSE(tiny.Put(1, Created(now)));

  ASSERT_NE(table.Get(7), nullptr);
  table.Remove(7);
  table.Remove(12345);
  EXPECT_EQ(table.Get(7), nullptr);
  EXPECT_EQ(table.Reset(), 0u);
  EXPECT_EQ(table.Size(), 0u);
}

// 250 entries are not more than 500 / 2, so nothing is dropped; the 251st entry opens the way for
// ageing.
TEST(Messagetable, AgesOutOnlyWhenMoreThanHalfFull) {
  const auto now = system_clock::now();
  Messagetable<TestMessage> table(500);
  for (int id = 0; id < 250; ++id) ASSERT_TRUE(table.Put(id, Created(now - hours(2))));
  EXPECT_EQ(table.RemoveOutOfDateAt(now).first, 0u);

  ASSERT_TRUE(table.Put(250, Created(now - minutes(10))));
  auto [count, ids] = table.RemoveOutOfDateAt(now);
  EXPECT_EQ(count, 250u);
  EXPECT_EQ(ids.size(), 250u);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_NE(table.Get(250), nullptr);
}

}  // namespace
}  // namespace voq::internal::hashtable
