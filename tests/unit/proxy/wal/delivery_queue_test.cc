#include "proxy/wal/delivery_queue.h"

#include <gtest/gtest.h>

namespace velkor::proxy::wal {
namespace {

TEST(DeliveryQueueTest, PayloadsBeyondTheByteBudgetAreQueuedByKey) {
  DeliveryQueue queue(/*capacity=*/3, /*byte_budget=*/10);
  for (const char* key : {"k1", "k2", "k3", "k4"}) ASSERT_TRUE(queue.Claim(key));
  EXPECT_TRUE(queue.Offer("k1", "r", "webhook", "123456"));
  EXPECT_TRUE(queue.Offer("k2", "r", "webhook", "12345"));  // 11 > 10: by key
  EXPECT_TRUE(queue.Offer(WALItem{"k3", "r", "webhook", "1234"}));
  EXPECT_EQ(queue.QueuedBytes(), 10u);
  // A full queue drops the item: its bytes and its claim are given back.
  EXPECT_FALSE(queue.Offer(WALItem{"k4", "r", "webhook", ""}));
  EXPECT_TRUE(queue.Claim("k4"));
  EXPECT_EQ(queue.QueuedBytes(), 10u);

  std::optional<WALItem> first = queue.TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "123456");
  EXPECT_FALSE(first->payload_in_log);
  EXPECT_EQ(queue.QueuedBytes(), 4u);
  std::optional<WALItem> second = queue.TryTake();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key, "k2");
  EXPECT_TRUE(second->payload_in_log);
  EXPECT_TRUE(second->payload.empty());
  EXPECT_EQ(second->route_id, "r");
  EXPECT_EQ(queue.QueuedBytes(), 4u);
  // Room again: a payload offered with its bytes keeps them.
  ASSERT_TRUE(queue.Claim("k5"));
  EXPECT_TRUE(queue.Offer(WALItem{"k5", "r", "webhook", "123456"}));
  EXPECT_EQ(queue.QueuedBytes(), 10u);
  EXPECT_EQ(queue.TryTake()->payload, "1234");
  EXPECT_EQ(queue.TryTake()->payload, "123456");
  EXPECT_EQ(queue.QueuedBytes(), 0u);
  EXPECT_FALSE(queue.TryTake());
}

}  // namespace
}  // namespace velkor::proxy::wal
