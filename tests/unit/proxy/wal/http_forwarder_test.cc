/*
 * Tests of delivering stored WAL entries over HTTP, driven through the fixture: each test sets a
 * route table, starts a Wal (usually with FastOptions, some with fewer workers, a smaller queue or
 * byte budget), enqueues payloads and then watches an HttpSink alongside the fixture's stored
 * keys, per-route gauges and failure counters. The gauges sum the payload bytes still stored for a
 * route, so "abc" left behind reads 3. AgeEntries moves the fake clock so the sweeper treats
 * entries as old enough to offer again; until then only the offer made at write time goes out.
 * Tests that rule something out wait with Settle, since nothing signals an absence.
 */
#include "proxy/wal/http_forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "proxy/wal/wal_fixture.h"
#include "support/http_sink.h"
#include "support/log_capture.h"

namespace velkor::proxy::wal {
namespace {

using ::testing::Eq;
using ::testing::Pointee;
using velkor::testing::HttpSink;
using velkor::testing::LogCapture;
using velkor::testing::SinkRequest;
using velkor::testing::SinkResponse;
using velkor::testing::WaitUntil;

// Adds only Settle to WalFixture, which supplies the route table, Wal start-up, the clock and the
// store and counter queries used below.
class HttpForwarderTest : public WalFixture {
 protected:
  // A window of a few sweeper passes in which what the test rules out (a
  // retry, a second POST, a deletion) would happen; nothing signals its absence.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
};

// The payload is not JSON and holds a NUL and high bytes, yet it must arrive byte for byte with
// the route's query string and Bearer value, and a 2xx must delete it.
TEST_F(HttpForwarderTest, PostsPayloadUnchangedAndDeletesOn2xx) {
  HttpSink sink;
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url("/in?x=1"), "Bearer abc"))});
  Wal& wal = StartWal();
  const char raw[] = "not json \0\xff\xfe bytes";
  // sizeof raw - 1 drops only the array's terminating NUL and keeps the embedded one; building the
  // string from the bare pointer would stop at the first \0.
  const std::string payload(raw, sizeof raw - 1);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", payload), Enqueued::kKept);

  ASSERT_TRUE(sink.WaitForCount(1));
  // Both conditions together show the entry was deleted and its bytes taken off the route's gauge,
  // not just removed from the key list.
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && Gauge("r1") == 0; }));
  SinkRequest request = sink.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/in?x=1");
  EXPECT_EQ(request.body, payload);
  // The content type is fixed at application/json whatever the payload holds.
  EXPECT_THAT(request.Header("Content-Type"), Pointee(Eq("application/json")));
  EXPECT_THAT(request.Header("Content-Length"), Pointee(Eq(std::to_string(payload.size()))));
  EXPECT_THAT(request.Header("Authorization"), Pointee(Eq("Bearer abc")));
  EXPECT_EQ(TotalFailed(), 0u);
}

// An empty string and a number both count as no Authorization value, exactly like a missing field.
TEST_F(HttpForwarderTest, AuthorizationOnlyFromNonEmptyString) {
  HttpSink sink;
  json::Object empty = Endpoint(sink.url());
  empty.Set("authorizationHeader", "");
  json::Object number = Endpoint(sink.url());
  number.Set("authorizationHeader", 5);
  SetRoutes({MakeRoute("empty", "webhook", empty), MakeRoute("number", "webhook", number),
             MakeRoute("missing", "webhook", Endpoint(sink.url()))});
  Wal& wal = StartWal();
  for (const char* id : {"empty", "number", "missing"})
    ASSERT_EQ(wal.Enqueue(id, "webhook", id), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(3));
  // Each body is its route id, so a failure names the case that leaked a header.
  for (const SinkRequest& r : sink.requests())
    EXPECT_EQ(r.Header("Authorization"), nullptr) << r.body;
}

TEST_F(HttpForwarderTest, StatusDecidesDeleteDiscardOrKeep) {
  LogCapture log;
  // The status is read from the target after "/s/": c_str() + 3 skips those three characters, so
  // "/s/404" is answered 404.
  HttpSink sink([](const SinkRequest& r) { return std::atoi(r.target.c_str() + 3); });
  struct Case {
    int status;
    bool deleted;
    bool failed;
  };
  // 2xx deletes; 400 and 404 delete and count one failure; 429, 5xx and 304 keep the entry without
  // a failure.
  const Case cases[] = {{200, true, false},  {204, true, false},  {400, true, true},
                        {404, true, true},   {429, false, false}, {500, false, false},
                        {503, false, false}, {304, false, false}};
  std::vector<Route> routes;
  for (const Case& c : cases) {
    std::string code = std::to_string(c.status);
    routes.push_back(MakeRoute("r" + code, "http_upstream", Endpoint(sink.url("/s/" + code))));
  }
  SetRoutes(routes);
  Wal& wal = StartWal();
  for (const Case& c : cases)
    ASSERT_EQ(wal.Enqueue("r" + std::to_string(c.status), "http_upstream", "body"),
              Enqueued::kKept);

  ASSERT_TRUE(sink.WaitForCount(std::size(cases)));
  // Four entries kept (429, 500, 503, 304) and two failures (400, 404) once every answer has been
  // handled.
  ASSERT_TRUE(WaitUntil([&] { return Keys().size() == 4 && TotalFailed() == 2; }));
  Settle();
  EXPECT_EQ(sink.count(), std::size(cases));  // nothing is retried while entries are young
  for (const Case& c : cases) {
    std::string id = "r" + std::to_string(c.status);
    // A kept entry still holds its four bytes of "body" in the gauge.
    EXPECT_EQ(Gauge(id), c.deleted ? 0 : 4) << id;
    EXPECT_EQ(Failed(id), c.failed ? 1u : 0u) << id;
    bool discard_logged = false;
    for (const std::string& line : log.lines()) {
      // rfind with position 0 is a prefix test: the discard line must begin with the status and
      // the entry's key prefix.
      if (line.rfind("[WAL] Upstream returned " + std::to_string(c.status) + " for http:" + id +
                         ":http_upstream:",
                     0) == 0 &&
          line.find(". Discarding.") != std::string::npos) {
        discard_logged = true;
      }
    }
    EXPECT_EQ(discard_logged, c.failed) << id;
  }

  // Kept entries go out again once the sweeper finds them old enough: wait
  // until each of them has been sent a second time (a fast sweeper may send
  // one entry many times before another's second turn).
  AgeEntries();
  auto per_target = [&] {
    std::map<std::string, int> n;
    for (const SinkRequest& r : sink.requests()) n[r.target]++;
    return n;
  };
  // Deleted entries are skipped; the wait ends only when every kept target has at least two
  // requests.
  ASSERT_TRUE(WaitUntil([&] {
    std::map<std::string, int> n = per_target();
    for (const Case& c : cases) {
      if (!c.deleted && n["/s/" + std::to_string(c.status)] < 2) return false;
    }
    return true;
  }));
  std::map<std::string, int> sent = per_target();
  for (const Case& c : cases) {
    int n = sent["/s/" + std::to_string(c.status)];
    // Deleted entries went out exactly once; kept ones at least twice, since the count of resends
    // depends on sweeper timing.
    EXPECT_EQ(c.deleted ? n == 1 : n >= 2, true) << c.status << " sent " << n << " times";
  }
}

// An entry whose route is gone from the table is deleted with no request, no failure count and no
// log line naming it.
TEST_F(HttpForwarderTest, RemovedRouteIsDeletedSilently) {
  LogCapture log;
  HttpSink sink;
  SetRoutes({MakeRoute("other", "webhook", Endpoint(sink.url()))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  EXPECT_EQ(Gauge("r1"), 0);
  EXPECT_EQ(Failed("r1"), 0u);
  EXPECT_EQ(TotalFailed(), 0u);
  EXPECT_EQ(sink.count(), 0u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("r1"), std::string::npos) << line;
}

// Five ways to lack a usable URL: no config, a number, an object, an empty string, and a route
// whose only sink has another type than the one enqueued.
TEST_F(HttpForwarderTest, UnusableEndpointIsDeletedAndCounted) {
  json::Object number;
  number.Set("endpointUrl", 8080);
  json::Object object;
  object.Set("endpointUrl", json::Object());
  json::Object empty;
  empty.Set("endpointUrl", "");
  SetRoutes({MakeRoute("no-config", "webhook", std::nullopt),
             MakeRoute("number", "webhook", number), MakeRoute("object", "webhook", object),
             MakeRoute("empty", "webhook", empty),
             MakeRoute("other-type", "aws_s3", Endpoint("http://127.0.0.1:1/"))});
  Wal& wal = StartWal();
  const char* ids[] = {"no-config", "number", "object", "empty", "other-type"};
  for (const char* id : ids) ASSERT_EQ(wal.Enqueue(id, "webhook", "xy"), Enqueued::kKept);
  // Each of the five entries is deleted and counted as one failure.
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && TotalFailed() == 5; }));
  for (const char* id : ids) {
    EXPECT_EQ(Failed(id), 1u) << id;
    EXPECT_EQ(Gauge(id), 0) << id;
  }
}

// The first route declares a webhook primary and an http_upstream secondary; the second has both
// as webhook; the third reuses the id "mixed".
TEST_F(HttpForwarderTest, PrimarySinkWinsThenSecondary) {
  HttpSink sink;
  SetRoutes({MakeRoute("mixed", "webhook", Endpoint(sink.url("/primary")), "http_upstream",
                       Endpoint(sink.url("/secondary"))),
             MakeRoute("same", "webhook", Endpoint(sink.url("/same-primary")), "webhook",
                       Endpoint(sink.url("/same-secondary"))),
             MakeRoute("mixed", "webhook", Endpoint(sink.url("/shadowed")))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("mixed", "webhook", "1"), Enqueued::kKept);
  ASSERT_EQ(wal.Enqueue("mixed", "http_upstream", "2"), Enqueued::kKept);
  ASSERT_EQ(wal.Enqueue("same", "webhook", "3"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(3));
  std::map<std::string, std::string> target_by_body;
  for (const SinkRequest& r : sink.requests()) target_by_body[r.body] = r.target;
  // The primary takes the type it declares.
  EXPECT_EQ(target_by_body["1"], "/primary");
  // The secondary serves the type the primary does not.
  EXPECT_EQ(target_by_body["2"], "/secondary");
  // When both sinks have the same type, the primary wins.
  EXPECT_EQ(target_by_body["3"], "/same-primary");
}

TEST_F(HttpForwarderTest, UnparsableEndpointIsLoggedAndKept) {
  LogCapture log;
  HttpSink sink;
  const std::string host = "127.0.0.1:" + std::to_string(sink.port());
  // One worker, so "good" has been requested by the very handle that then
  // sees each scheme-less endpoint: none of them may borrow its scheme.
  SetRoutes({MakeRoute("good", "webhook", Endpoint(sink.url("/good"))),
             MakeRoute("r1", "webhook", Endpoint("http://bad host/")),
             MakeRoute("r2", "webhook", Endpoint(host + "/sink/x")),
             MakeRoute("r3", "webhook", Endpoint("localhost/sink/x")),
             MakeRoute("r4", "webhook", Endpoint("u:secret@" + host + "/sink/x"))});
  WalOptions options = FastOptions();
  // A single worker makes one handle serve "good" and then every bad endpoint in turn.
  options.http_workers = 1;
  Wal& wal = StartWal(options);
  // Delivered first so the handle has already used a full http URL before it meets the scheme-less
  // ones.
  ASSERT_EQ(wal.Enqueue("good", "webhook", "first"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));
  const char* ids[] = {"r1", "r2", "r3", "r4"};
  for (const char* id : ids) ASSERT_EQ(wal.Enqueue(id, "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] {
    for (const char* id : ids) {
      if (!log.Contains(std::string("[WAL] Failed to create request for http:") + id + ":")) {
        return false;
      }
    }
    return true;
  }));
  // Scheme-less URLs are rejected with a parse error rather than completed from an earlier
  // request.
  EXPECT_TRUE(log.Contains(": parse \"" + host + "/sink/x\": missing protocol scheme"));
  EXPECT_TRUE(log.Contains(": parse \"localhost/sink/x\": missing protocol scheme"));
  // The userinfo password in r4's URL never reaches the log.
  EXPECT_FALSE(log.Contains("secret"));
  Settle();
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(Keys().size(), 4u);
  // Kept, not failed: each still holds the three bytes of "abc".
  for (const char* id : ids) EXPECT_EQ(Gauge(id), 3) << id;
  EXPECT_EQ(TotalFailed(), 0u);
}

// Three redirect statuses lead to another sink; a fourth route redirects to itself without end.
TEST_F(HttpForwarderTest, RedirectsKeepThePostAndStopAfterTenHops) {
  HttpSink target;
  HttpSink start([&](const SinkRequest& r) {
    // The loop target points back to itself, so it never reaches another sink.
    if (r.target == "/loop") return SinkResponse(307, "", {"Location: /loop"});
    // The status is the path after its slash: "/303" answers 303 with a Location on the other
    // sink.
    return SinkResponse(std::atoi(r.target.c_str() + 1), "",
                        {"Location: " + target.base_url() + "/moved"});
  });
  std::vector<Route> routes;
  for (const char* code : {"301", "302", "303"}) {
    routes.push_back(MakeRoute(std::string("r") + code, "webhook",
                               Endpoint(start.base_url() + "/" + code, "Bearer sink-secret")));
  }
  routes.push_back(MakeRoute("loop", "webhook", Endpoint(start.base_url() + "/loop")));
  SetRoutes(routes);
  Wal& wal = StartWal();
  for (const Route& r : routes)
    ASSERT_EQ(wal.Enqueue(r.id, "webhook", "body-" + r.id), Enqueued::kKept);
  // The three redirected entries are delivered and deleted; only the loop's entry remains.
  ASSERT_TRUE(WaitUntil([&] { return target.requests().size() == 3 && Keys().size() == 1; }));
  for (const SinkRequest& r : target.requests()) {
    EXPECT_EQ(r.method, "POST");
    // Each body keeps its "body-r30x" form through the redirect, so the POST body is replayed,
    // even after 303.
    EXPECT_EQ(r.body.rfind("body-r30", 0), 0u) << r.body;
    // The sink's credentials stay with the sink's own origin.
    EXPECT_EQ(r.Header("Authorization"), nullptr);
  }
  // The loop: the first request and ten redirects, then the entry stays.
  ASSERT_TRUE(WaitUntil([&] {
    size_t n = 0;
    for (const SinkRequest& r : start.requests()) n += r.target == "/loop";
    // One original request plus ten redirects gives 11 hits on /loop before the client stops.
    return n == 11;
  }));
  EXPECT_EQ(Keys("http:loop:").size(), 1u);
}

// A CR LF inside the Authorization value would add a header of its own; the request is never built
// and the entry stays.
TEST_F(HttpForwarderTest, AuthorizationWithLineBreakIsLoggedAndKept) {
  LogCapture log;
  HttpSink sink;
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url(), "Bearer t\r\nX-Injected: 1"))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] {
    return log.Contains("[WAL] Failed to create request for http:r1:webhook:") &&
           log.Contains("invalid Authorization header value");
  }));
  Settle();
  EXPECT_EQ(Keys().size(), 1u);
  EXPECT_TRUE(sink.requests().empty());
}

// Here the Wal starts before any route table exists.
TEST_F(HttpForwarderTest, ItemsBeforeFirstTableWaitForTheSweeper) {
  HttpSink sink;
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] { return DeliveryIdle(); }));  // the offer found no table
  // Setting routes now does not resend the item: it waits until the sweeper finds it old enough.
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  Settle();
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_EQ(Keys().size(), 1u);
  AgeEntries();
  ASSERT_TRUE(sink.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
}

// One worker and a queue of one: "a" holds the worker behind the gate, "bb" fills the queue, "ccc"
// finds it full.
TEST_F(HttpForwarderTest, FullQueueStillStoresAndSweeperDeliversLater) {
  Gate gate;
  HttpSink sink([&](const SinkRequest& r) {
    if (r.body == "a") gate.Wait();
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.http_workers = 1;
  options.queue_capacity = 1;
  Wal& wal = StartWal(options);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "a"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));                               // the only worker is busy
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "bb"), Enqueued::kKept);  // fills the queue
  // Dropped from the queue, kept in the store.
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "ccc"), Enqueued::kKept);
  // All three are stored: 1 + 2 + 3 bytes = 6.
  EXPECT_EQ(Gauge("r1"), 6);
  gate.Open();
  ASSERT_TRUE(sink.WaitForCount(2));
  ASSERT_TRUE(WaitUntil([&] { return Keys().size() == 1; }));
  Settle();
  EXPECT_EQ(sink.count(), 2u);
  // "a" and "bb" are delivered; only the three bytes of "ccc" remain for the sweeper.
  EXPECT_EQ(Gauge("r1"), 3);

  AgeEntries();
  ASSERT_TRUE(sink.WaitForCount(3));
  EXPECT_EQ(sink.requests()[2].body, "ccc");
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && Gauge("r1") == 0; }));
}

// With an 8-byte budget and the only worker held on "first", by the queue's rule "aaaa" is queued
// with its bytes (4), "bbbbbb" would make 10 and goes by key, "cc" fits (6), and "0123456789" goes
// by key.
TEST_F(HttpForwarderTest, PayloadsBeyondTheByteBudgetAreReadBackFromTheLog) {
  Gate gate;
  HttpSink sink([&](const SinkRequest& r) {
    if (r.body == "first") gate.Wait();
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.http_workers = 1;
  options.delivery_threads = 1;
  options.queue_bytes = 8;
  Wal& wal = StartWal(options);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "first"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));  // the only worker is busy
  for (const char* payload : {"aaaa", "bbbbbb", "cc", "0123456789"}) {
    ASSERT_EQ(wal.Enqueue("r1", "webhook", payload), Enqueued::kKept);
  }
  gate.Open();
  ASSERT_TRUE(sink.WaitForCount(5));
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && Gauge("r1") == 0; }));
  Settle();
  std::vector<std::string> bodies;
  for (const SinkRequest& r : sink.requests()) bodies.push_back(r.body);
  // Whether held in memory or read back from the log, the payloads arrive whole and in the order
  // they were enqueued.
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "aaaa", "bbbbbb", "cc", "0123456789"}));
}

// Forty entries stay stored through a 503 outage; "payload-0" alone is nine bytes, so a 10-byte
// budget fits at most one in memory and the sweeper offers the rest by key.
TEST_F(HttpForwarderTest, SweeperOffersByKeyBeyondTheBudgetAfterAnOutage) {
  std::atomic<bool> down{true};
  std::mutex mu;
  std::multiset<std::string> delivered;
  HttpSink sink([&](const SinkRequest& r) {
    if (down.load()) return 503;
    std::lock_guard<std::mutex> lock(mu);
    delivered.insert(r.body);
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.queue_bytes = 10;
  Wal& wal = StartWal(options);
  constexpr int kEntries = 40;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(wal.Enqueue("r1", "webhook", "payload-" + std::to_string(i)), Enqueued::kKept);
  }
  ASSERT_TRUE(sink.WaitForCount(1));                       // refused: the rest waits in the log
  ASSERT_TRUE(WaitUntil([&] { return DeliveryIdle(); }));  // every write-time offer answered
  down = false;
  AgeEntries();
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && Gauge("r1") == 0; }));
  Settle();
  std::lock_guard<std::mutex> lock(mu);
  // Every entry is delivered exactly once, neither lost nor doubled by offers made by key.
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(delivered.count("payload-" + std::to_string(i)), 1u) << i;
  }
}

// A 503 keeps the entry, but ageing and many sweeper passes never send it again when its route id
// contains a colon.
TEST_F(HttpForwarderTest, RouteIdWithColonIsNeverSwept) {
  HttpSink sink([](const SinkRequest&) { return 503; });
  SetRoutes({MakeRoute("a:b", "webhook", Endpoint(sink.url()))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("a:b", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));  // the offer at write time still goes out
  AgeEntries();
  Settle();
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(Keys().size(), 1u);
}

// Every sweeper pass runs while the first POST hangs on the gate; none may queue or send the same
// entry again.
TEST_F(HttpForwarderTest, EntryIsNeverQueuedOrSentTwiceAtOnce) {
  Gate gate;
  HttpSink sink([&](const SinkRequest&) {
    gate.Wait();
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));
  AgeEntries();  // old enough for every sweeper pass while the first POST hangs
  Settle();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  Settle();
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(Gauge("r1"), 0);
}

// Five workers on two delivery threads; the sink records the most requests it has in hand at once.
TEST_F(HttpForwarderTest, WorkersOfEveryLoopDeliverEachEntryOnceWithinTheLimit) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  HttpSink sink([&](const SinkRequest&) {
    int now = ++in_flight;
    // Raises most to now when now is larger; on a failed exchange compare_exchange_weak reloads
    // seen and the loop tests again.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // A destination that takes a moment to answer, so that requests overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --in_flight;
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.http_workers = 5;  // split 3 + 2 over two loops
  options.delivery_threads = 2;
  Wal& wal = StartWal(options);
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(wal.Enqueue("r1", "webhook", std::to_string(i)), Enqueued::kKept);

  ASSERT_TRUE(sink.WaitForCount(kEntries));
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty() && Gauge("r1") == 0; }));
  Settle();
  std::multiset<std::string> bodies;
  for (const SinkRequest& r : sink.requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(bodies.count(std::to_string(i)), 1u) << i;
  // Never more at once than the five workers, and at least two, so the loops did overlap.
  EXPECT_LE(most.load(), 5);
  EXPECT_GE(most.load(), 2);
}

TEST_F(HttpForwarderTest, StoppingAbandonsRequestInFlight) {
  Gate gate;
  HttpSink sink([&](const SinkRequest&) {
    gate.Wait();
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  Wal& wal = StartWal();
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "abc"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));
  // Destroying the Wal must not wait for the sink's answer.
  wal_.reset();  // returns although the upstream has not answered
  WalOptions no_delivery = FastOptions();
  // With no workers the restarted Wal leaves the entry alone, so the store can be read.
  no_delivery.http_workers = 0;
  StartWal(no_delivery);
  EXPECT_EQ(Keys().size(), 1u);  // the abandoned entry waits for the next run
  // Releases the sink handler still blocked in gate.Wait.
  gate.Open();
}

// The two routes differ only in path and query, on one host and port.
TEST_F(HttpForwarderTest, KeptAliveConnectionsCarryManyDeliveries) {
  HttpSink sink([](const SinkRequest&) { return SinkResponse(200, R"({"accepted":1})"); });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url("/a"))),
             MakeRoute("r2", "webhook", Endpoint(sink.url("/b?x=1")))});
  WalOptions options = FastOptions();  // four workers
  Wal& wal = StartWal(options);
  constexpr int kEntries = 400;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(wal.Enqueue(i % 2 ? "r1" : "r2", "webhook", std::to_string(i)), Enqueued::kKept);
  }
  ASSERT_TRUE(sink.WaitForCount(kEntries));
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  // Both URLs name one host and port: their deliveries share the connections.
  EXPECT_LE(sink.connections_accepted(), static_cast<size_t>(options.http_workers));
}

// kHangUp drops the connection with no answer; "once" gets it only the first time, "never" every
// time.
TEST_F(HttpForwarderTest, PeerClosingAKeptAliveConnectionLosesNothing) {
  std::mutex mu;
  std::map<std::string, int> seen;
  HttpSink sink([&](const SinkRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    int n = ++seen[r.body];
    // "once" is refused once on the kept-alive connection; "never" always.
    if ((r.body == "once" && n == 1) || r.body == "never") return HttpSink::kHangUp;
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.http_workers = 1;
  Wal& wal = StartWal(options);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "first"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "once"), Enqueued::kKept);
  // Sent again at once on a new connection, and delivered.
  ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
  // The first connection carried "first" and was lost on "once"; the resend opened the second.
  EXPECT_EQ(sink.connections_accepted(), 2u);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "never"), Enqueued::kKept);
  // At least two attempts at "never", the first try and its resend, both hung up on.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen["never"] >= 2;
  }));
  Settle();
  // A connection that fails again is no answer: the entry stays for a retry.
  EXPECT_EQ(Keys().size(), 1u);
  EXPECT_EQ(TotalFailed(), 0u);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen["first"], 1);
  // "first" went out once; "once" twice: one hang-up, then the success.
  EXPECT_EQ(seen["once"], 2);
}

TEST_F(HttpForwarderTest, TimeLimitEndsARequestAndFreesItsWorker) {
  Gate gate;
  HttpSink sink([&](const SinkRequest& r) {
    if (r.body == "slow") gate.Wait();
    return 200;
  });
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  options.http_workers = 1;
  // 300 ms bounds the whole exchange with the sink.
  options.http_timeout = std::chrono::milliseconds(300);
  Wal& wal = StartWal(options);
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "slow"), Enqueued::kKept);
  ASSERT_TRUE(sink.WaitForCount(1));
  ASSERT_EQ(wal.Enqueue("r1", "webhook", "next"), Enqueued::kKept);
  // The only worker gives up on "slow" at the limit and then sends "next".
  ASSERT_TRUE(sink.WaitForCount(2));
  EXPECT_EQ(sink.requests()[1].body, "next");
  ASSERT_TRUE(WaitUntil([&] { return Keys().size() == 1; }));
  // "slow" is kept with its four bytes and no failure: a time-out is no answer.
  EXPECT_EQ(Gauge("r1"), 4);  // "slow" stays
  EXPECT_EQ(TotalFailed(), 0u);
  gate.Open();
}

TEST_F(HttpForwarderTest, ProxyFromTheEnvironmentCarriesDeliveriesUnlessExempt) {
  HttpSink proxy;
  HttpSink sink;
  struct Case {
    const char* no_proxy;
    bool via_proxy;
  };
  for (const Case& c : {Case{"", true}, Case{"localhost,127.0.0.1", false}}) {
    SCOPED_TRACE(c.no_proxy);
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("no_proxy", c.no_proxy, 1);
    SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url("/in"), "Bearer t"))});
    Wal& wal = StartWal();
    // Both sinks live across the cases, so counts are taken relative to this case's start.
    const size_t before = proxy.count() + sink.count();
    ASSERT_EQ(wal.Enqueue("r1", "webhook", c.no_proxy), Enqueued::kKept);
    ASSERT_TRUE(WaitUntil([&] { return Keys().empty(); }));
    // Exactly one request per case, reaching either the proxy or the sink.
    ASSERT_EQ(proxy.count() + sink.count(), before + 1);
    wal_.reset();
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    if (c.via_proxy) {
      ASSERT_EQ(proxy.count(), 1u);
      // Through a proxy the request line carries the full URL, not just the path.
      EXPECT_EQ(proxy.requests()[0].target, sink.url("/in"));  // absolute form
      // The route's Authorization value goes to the proxy with the request.
      EXPECT_THAT(proxy.requests()[0].Header("Authorization"), Pointee(Eq("Bearer t")));
    } else {
      // The body is this case's no_proxy string, so the sink's last request is this case's.
      EXPECT_EQ(sink.requests().back().body, c.no_proxy);
    }
  }
}

}  // namespace
}  // namespace velkor::proxy::wal
