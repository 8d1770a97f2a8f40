#include "proxy/wal/delivery_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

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

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Each item wakes one waiting consumer, not all of them; a consumer that is
// busy (not waiting) is never signalled, and PassOn hands leftovers on.
TEST(DeliveryQueueTest, AnItemWakesOneWaitingConsumer) {
  DeliveryQueue queue(/*capacity=*/10, /*byte_budget=*/100);
  const DeliveryQueue::Consumer a = queue.AddConsumer();
  const DeliveryQueue::Consumer b = queue.AddConsumer();
  const DeliveryQueue::Consumer busy = queue.AddConsumer();
  ASSERT_NE(a.wake_fd, b.wake_fd);
  ASSERT_TRUE(queue.PrepareToWait(a));
  ASSERT_TRUE(queue.PrepareToWait(b));

  ASSERT_TRUE(queue.Claim("k1"));
  ASSERT_TRUE(queue.Offer("k1", "r", "webhook", "x"));
  EXPECT_NE(Readable(a.wake_fd), Readable(b.wake_fd));  // exactly one
  EXPECT_FALSE(Readable(busy.wake_fd));
  const DeliveryQueue::Consumer& woken = Readable(a.wake_fd) ? a : b;
  const DeliveryQueue::Consumer& still_waiting = Readable(a.wake_fd) ? b : a;

  ASSERT_TRUE(queue.Claim("k2"));
  ASSERT_TRUE(queue.Offer("k2", "r", "webhook", "y"));
  EXPECT_TRUE(Readable(still_waiting.wake_fd));
  queue.DoneWaiting(woken, /*woken=*/true);
  queue.DoneWaiting(still_waiting, /*woken=*/true);
  EXPECT_FALSE(Readable(a.wake_fd));  // the wake-ups were consumed
  EXPECT_FALSE(Readable(b.wake_fd));

  // With nobody waiting, an offer signals nobody; a consumer that cannot
  // take more passes the leftovers on to one that waits.
  ASSERT_TRUE(queue.Claim("k3"));
  ASSERT_TRUE(queue.Offer("k3", "r", "webhook", "z"));
  EXPECT_FALSE(Readable(a.wake_fd) || Readable(b.wake_fd) || Readable(busy.wake_fd));
  EXPECT_FALSE(queue.PrepareToWait(a));  // items are there: no need to wait
  queue.PassOn();
  EXPECT_TRUE(Readable(a.wake_fd));
  queue.DoneWaiting(a, /*woken=*/true);
  // A consumer that stopped waiting without being woken is not woken later.
  EXPECT_FALSE(queue.PrepareToWait(b));  // items are there
  queue.DoneWaiting(b, /*woken=*/false);
  queue.PassOn();
  EXPECT_FALSE(Readable(b.wake_fd));
}

}  // namespace
}  // namespace velkor::proxy::wal
