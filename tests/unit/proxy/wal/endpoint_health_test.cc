#include "proxy/wal/endpoint_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "proxy/wal/wal_fixture.h"
#include "support/http_sink.h"

namespace velkor::proxy::wal {
namespace {

using Offer = EndpointHealth::Offer;
using velkor::testing::WaitUntil;
constexpr int64_t kSecond = 1'000'000'000;

TEST(EndpointHealthTest, FailingAfterFailuresInARowThenOneProbeUntilASuccess) {
  FakeClock clock;
  EndpointHealth health(clock);
  EndpointHealth::Endpoint* e = health.Find("http://a/");
  EXPECT_EQ(health.Find("http://a/"), e);
  EXPECT_NE(health.Find("http://b/"), e);

  health.Failed(e, 0);
  health.Failed(e, 0);
  EXPECT_FALSE(health.Succeeded(e));  // a success in between: still healthy
  health.Failed(e, 0);
  health.Failed(e, 0);
  EXPECT_FALSE(health.IsFailing(e));
  EXPECT_TRUE(health.Admit(e, "k1"));
  EXPECT_EQ(health.ForPass(e), Offer::kAll);
  health.Failed(e, 0);
  ASSERT_TRUE(health.IsFailing(e));

  // One probe per pass, and none while it is out.
  EXPECT_FALSE(health.Admit(e, "k1"));
  ASSERT_EQ(health.ForPass(e), Offer::kProbe);
  health.SetProbe(e, "k2");
  EXPECT_TRUE(health.Admit(e, "k2"));
  EXPECT_FALSE(health.Admit(e, "k1"));
  EXPECT_EQ(health.ForPass(e), Offer::kNothing);
  // A probe that never reports is given up after the probe time-out.
  clock.Advance(36 * kSecond);
  EXPECT_EQ(health.ForPass(e), Offer::kProbe);
  health.SetProbe(e, "k3");
  health.Failed(e, 0);  // the probe failed: the next pass may probe again
  EXPECT_EQ(health.ForPass(e), Offer::kProbe);
  health.SetProbe(e, "k4");
  EXPECT_TRUE(health.Succeeded(e));  // recovered: the caller offers the backlog
  EXPECT_FALSE(health.IsFailing(e));
  EXPECT_TRUE(health.Admit(e, "k1"));
  EXPECT_EQ(health.ForPass(e), Offer::kAll);
}

TEST(EndpointHealthTest, RetryAfterHoldsEvenTheProbeUpToFiveMinutes) {
  FakeClock clock;
  EndpointHealth health(clock);
  struct Case {
    int64_t retry_after;
    int64_t held_seconds;
  };
  for (const Case& c : {Case{30, 30}, Case{300, 300}, Case{86400, 300}}) {
    EndpointHealth::Endpoint* e = health.Find("http://x/" + std::to_string(c.retry_after));
    health.Failed(e, c.retry_after);
    EXPECT_TRUE(health.IsFailing(e)) << c.retry_after;  // at once: it asked us to wait
    EXPECT_FALSE(health.Admit(e, "k"));
    clock.Advance((c.held_seconds - 1) * kSecond);
    EXPECT_EQ(health.ForPass(e), Offer::kNothing) << c.retry_after;
    clock.Advance(2 * kSecond);
    EXPECT_EQ(health.ForPass(e), Offer::kProbe) << c.retry_after;
    EXPECT_TRUE(health.Succeeded(e));
  }
}

class OutageTest : public WalFixture {};

TEST_F(OutageTest, AFailingEndpointGetsOneProbePerPassAndOthersAreNotHeldBack) {
  std::atomic<bool> down{true};
  velkor::testing::HttpSink failing(
      [&](const velkor::testing::SinkRequest&) { return down ? 503 : 200; });
  velkor::testing::HttpSink healthy;
  SetRoutes({MakeRoute("down", "webhook", Endpoint(failing.url())),
             MakeRoute("up", "webhook", Endpoint(healthy.url()))});
  WalOptions options = FastOptions();
  options.sweeper_period = std::chrono::milliseconds(50);
  Wal& wal = StartWal(options);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(wal.Enqueue("down", "webhook", "d" + std::to_string(i)), Enqueued::kKept);
  ASSERT_TRUE(failing.WaitForCount(3));
  AgeEntries();
  // Once the endpoint is known to fail, passes (every 50 ms) send it probes,
  // not its backlog of 40; the healthy endpoint gets everything at once.
  // Counted from when the attempts at write time are over.
  ASSERT_TRUE(WaitUntil([&] { return DeliveryIdle(); }));
  const size_t before = failing.count();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(wal.Enqueue("up", "webhook", "u" + std::to_string(i)), Enqueued::kKept);
  ASSERT_TRUE(healthy.WaitForCount(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // about 20 passes
  const size_t during = failing.count() - before;
  EXPECT_GE(during, 1u);
  EXPECT_LE(during, 2 * 20u + 5) << "a pass re-sent the backlog";

  down = false;
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  EXPECT_EQ(healthy.count(), 20u);
}

TEST_F(OutageTest, AfterASuccessfulProbeTheBacklogGoesOutWithoutWaitingForPasses) {
  std::atomic<int> status{503};
  velkor::testing::HttpSink sink(
      [&](const velkor::testing::SinkRequest&) { return status.load(); });
  SetRoutes({MakeRoute("r", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.queue_capacity = 8;  // the backlog is many queues long
  options.sweeper_first_delay = std::chrono::milliseconds(1500);
  options.sweeper_period = std::chrono::hours(1);  // one scheduled pass in this test
  Wal& wal = StartWal(options);
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(wal.Enqueue("r", "webhook", std::to_string(i)), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(EndpointHealth::kFailuresToFail));
  ASSERT_TRUE(WaitUntil([&] { return DeliveryIdle(); }));  // every write-time offer answered
  // Refused a few times: the endpoint is failing and the rest waits in the log.
  const size_t refused = sink.count();
  EXPECT_LT(refused, 20u);
  AgeEntries();
  status = 200;
  // The only scheduled pass sends one probe; its success sends the rest, a
  // queue at a time as the workers free room.
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  EXPECT_EQ(sink.count(), refused + 60u);
}

TEST_F(OutageTest, RetryAfterKeepsEvenTheProbeBack) {
  std::atomic<bool> down{true};
  velkor::testing::HttpSink server([&](const velkor::testing::SinkRequest&) {
    return down ? velkor::testing::SinkResponse(429, "", {"Retry-After: 120"})
                : velkor::testing::SinkResponse(200);
  });
  SetRoutes({MakeRoute("r", "webhook", Endpoint(server.base_url() + "/"))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r", "webhook", "a"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] { return server.requests().size() == 1; }));
  // The worker records the 429's Retry-After before it lets go of the entry;
  // the hold must start before the clock moves, or it would end later than
  // the test expects.
  ASSERT_TRUE(WaitUntil([&] { return wal.DeliveriesInFlight() == 0; }));
  ASSERT_EQ(wal.Enqueue("r", "webhook", "b"), Enqueued::kKept);
  AgeEntries();  // 11 s: past the minimum age, not past Retry-After
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many passes
  EXPECT_EQ(server.requests().size(), 1u);
  down = false;
  clock_.Advance(110 * kSecond);
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace velkor::proxy::wal
