/*
 * Checks the token bucket on a FakeClock, so refill happens only on explicit Advance calls.
 */
#include "common/token_bucket.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace velkor {
namespace {

// The clock does not move inside the loop, so this counts the tokens available at one instant.
int AllowedInOneInstant(TokenBucket& bucket, int attempts) {
  int allowed = 0;
  for (int i = 0; i < attempts; ++i) allowed += bucket.Allow() ? 1 : 0;
  return allowed;
}

TEST(TokenBucketTest, BurstIsTheCapacityOfTheRouteRate) {
  struct Case {
    long rate;
    int burst;
  } cases[] = {{1, 10}, {5, 10}, {100, 10}, {150, 15}, {500, 50}, {1000, 100}};
  for (const Case& c : cases) {
    FakeClock clock;
    TokenBucket bucket(c.rate, TokenBucket::CapacityFor(c.rate), clock);
    EXPECT_EQ(AllowedInOneInstant(bucket, c.burst + 5), c.burst) << c.rate;
  }
}

TEST(TokenBucketTest, RefillsAtTheRateUpToTheCapacity) {
  FakeClock clock;
  TokenBucket bucket(5, 10, clock);
  EXPECT_EQ(AllowedInOneInstant(bucket, 11), 10);
  // At 5 per second one token takes 200 ms; 199 ms is not enough, 1 ms more is.
  clock.Advance(199'000'000);  // just under one token at 5/s
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(1'000'000);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(3'600'000'000'000);  // an hour refills only to the capacity
  EXPECT_EQ(AllowedInOneInstant(bucket, 20), 10);
}

}  // namespace
}  // namespace velkor
