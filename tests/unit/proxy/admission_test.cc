// The ingest handler's admission, driven over real loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "proxy/engine/reverse_proxy.h"
#include "support/memory_ports.h"
#include "support/raw_http.h"

namespace velkor::proxy {
namespace {

using velkor::testing::Exchange;
using velkor::testing::PostRequest;
using velkor::testing::RawConnection;
using velkor::testing::RawResponse;

constexpr std::string_view kOk = R"({"status": "ok"})";
// Read time-out for exchanges carrying a body of the maximum size.
constexpr int kBigBodyTimeoutMs = 60000;
// Expected bodies are compared byte for byte, spacing included, so any change in how the handler
// formats its JSON errors fails these tests.
constexpr std::string_view kTooLarge = R"({"error": "Payload exceeds 10MB limit"})";
constexpr std::string_view kNotFound = R"({"error": "Not Found"})";
constexpr std::string_view kUnauthorized = R"({"error": "Unauthorized"})";

// An empty host leaves the route open to any Host header, as EmptyPrefixMatchesEverything relies
// on; the sink type is the same for every route built here.
Route MakeRoute(std::string id, std::string prefix, std::string host = "") {
  Route r;
  r.id = std::move(id);
  r.matchers.path_prefix = std::move(prefix);
  r.matchers.host = std::move(host);
  r.sink_type = "http_upstream";
  return r;
}

// Auth is switched on with the exact string "true" (see AuthSwitchIsExactlyLowercaseTrue);
// previous is a second token that is accepted alongside the current one, as the "Bearer 0ld" row
// shows.
Route WithAuth(Route r, std::string token, std::string previous = "") {
  r.auth_enabled = "true";
  r.auth_token = std::move(token);
  r.previous_auth_token = std::move(previous);
  return r;
}

class AdmissionTest : public ::testing::Test {
 protected:
  // Port 0 lets the OS pick a free port, which port() reads back; body_limit is the kMaxBodyBytes
  // that the 413 cases push one byte past. Serve() only makes sense after a successful Listen(),
  // so ASSERT_TRUE ends the test before it.
  void SetUp() override {
    proxy_ = NewReverseProxy(routing_, metrics_, store_, taps_);
    server_ = std::make_unique<HttpServer>(
        *proxy_, HttpServerOptions{.address = "127.0.0.1:0", .body_limit = kMaxBodyBytes});
    ASSERT_TRUE(server_->Listen().ok());
    server_->Serve();
  }
  // Shutdown is bounded by a five-second deadline, and its status is checked so a server that
  // fails to stop shows up as a test failure.
  void TearDown() override {
    EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).ok());
  }

  // Publishes a whole new immutable table through routing_; both statuses default to "active" so
  // that only tests passing other values meet the 402 and 503 refusals.
  void Install(std::vector<Route> routes, std::string account = "active",
               std::string agent = "active") {
    RoutingTable table;
    table.account_status = std::move(account);
    table.agent_status = std::move(agent);
    table.routes = std::move(routes);
    routing_.Store(std::make_shared<const RoutingTable>(std::move(table)));
  }
  // Total failed-log count across all routes; CatalogueInCheckOrder expects each refusal it lists
  // to raise it by one.
  uint64_t Failed() const { return metrics_.totals.failed_logs.load(); }
  // Returns 0 when the route has no registry record, so tests that check per-route counts call
  // InsertIfAbsent first; RateLimitBurstThenRefusal shows that a refusal does not create the
  // record.
  uint64_t RouteFailed(std::string_view id) {
    PipelineMetrics* m = metrics_.registry.Find(id);
    return m ? m->traffic.failed_logs.load() : 0;
  }
  // Sends one request with "{}" as the body and "agent" as the Host by default; extra_headers must
  // be complete header lines, each ending in CRLF.
  RawResponse Post(std::string_view path, std::string_view extra_headers = "",
                   std::string_view body = "{}", std::string_view host = "agent") {
    return Exchange(port(), PostRequest(path, body, extra_headers, host));
  }
  uint16_t port() const { return server_->port(); }

  ThreadSafeConfig routing_;
  Metrics metrics_;
  velkor::testing::MemoryStore store_;
  velkor::testing::MemoryTaps taps_;
  std::unique_ptr<ReverseProxy> proxy_;
  std::unique_ptr<HttpServer> server_;
};

// Rows follow the handler's check order, so each row shows which check wins over the next: /health
// before everything, then the declared body size, then the table, the account, the agent and the
// route lookup.
TEST_F(AdmissionTest, CatalogueInCheckOrder) {
  // With install false there is no table at all, and failed is the expected change in the total,
  // not its value. The rows show that "", "Inactive" and "Inactive account" do not refuse, while
  // lowercase "inactive" and "deleted" do.
  struct Case {
    const char* name;
    bool install;
    std::string account, agent;
    std::string request;
    int status;
    std::string_view body;
    uint64_t failed;
  } cases[] = {
      {"health without table", false, "", "", PostRequest("/health", "x"), 200, kOk, 0},
      {"health, any method", false, "", "", "DELETE /health HTTP/1.1\r\nHost: a\r\n\r\n", 200, kOk,
       0},
      {"health, over-limit body", false, "", "",
       "PUT /health HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n", 200, kOk, 0},
      {"health with query", false, "", "", "GET /health?probe=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200,
       kOk, 0},
      {"/health/ is routed", false, "", "", PostRequest("/health/", ""), 404, kNotFound, 1},
      {"/Health is routed", false, "", "", PostRequest("/Health", ""), 404, kNotFound, 1},
      {"declared size before table", false, "", "",
       "POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n", 413, kTooLarge, 1},
      {"no table", false, "", "", PostRequest("/logs", "{}"), 404, kNotFound, 1},
      {"declared size before status", true, "inactive", "deleted",
       "POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n", 413, kTooLarge, 1},
      {"account first", true, "inactive", "deleted", PostRequest("/logs", "{}"), 402,
       R"({"error": "Account Inactive"})", 1},
      {"agent deleted", true, "active", "deleted", PostRequest("/logs", "{}"), 503,
       R"({"error": "Agent Deleted"})", 1},
      {"agent inactive", true, "Inactive account", "inactive", PostRequest("/logs", "{}"), 503,
       R"({"error": "Agent Inactive"})", 1},
      {"Inactive passes", true, "", "Inactive", PostRequest("/logs", "{}"), 200, kOk, 0},
      {"no route", true, "active", "active", PostRequest("/metrics", "{}"), 404, kNotFound, 1},
      {"admitted, any method", true, "active", "", "GET /logs/x HTTP/1.1\r\nHost: a\r\n\r\n", 200,
       kOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the table before every row so that a row with install false really runs without one,
    // whatever the previous row installed.
    routing_.Store(nullptr);
    if (c.install) Install({MakeRoute("p1", "/logs")}, c.account, c.agent);
    // Compared as a delta because the server and its metrics live on across all rows.
    uint64_t before = Failed();
    RawResponse r = Exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Every answer, the health probe and the 413 included, is expected to be JSON.
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(Failed() - before, c.failed);
  }
}

// The rows show that the scheme word ignores case, spaces around the token are trimmed, a repeated
// "Bearer" is skipped, a space must follow the scheme, and the token must match the current or
// previous one exactly, case included.
TEST_F(AdmissionTest, AuthorizationHeaderCases) {
  Install({WithAuth(MakeRoute("p1", "/logs"), "T0k3n", "0ld")});
  // Creates p1's record up front so that RouteFailed can see the refusals; without it only the
  // total would move.
  metrics_.registry.InsertIfAbsent("p1");
  struct Case {
    const char* header;  // nullptr: none
    int status;
  } cases[] = {
      {nullptr, 401},
      {"", 401},
      {"Basic dXNlcjpwYXNz", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer    ", 401},
      {"Bearer T0k3n", 200},
      {"bearer  T0k3n ", 200},
      {"BEARER T0k3n", 200},
      {"Bearer t0k3n", 401},
      {"Bearer T0k3n2", 401},
      {"Bearer 0ld", 200},
      {"Bearer Bearer T0k3n", 200},
      {"Bearer bearer   T0k3n", 200},
      {"Bearer Bearer ", 401},
      {"BearerT0k3n", 401},
      {"Token T0k3n", 401},
  };
  uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(no header)");
    std::string headers = c.header ? "Authorization: " + std::string(c.header) + "\r\n" : "";
    RawResponse r = Post("/logs", headers);
    EXPECT_EQ(r.status, c.status);
    // Each 401 is expected to count once in the total and once in p1's record, while admitted
    // requests add nothing.
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorized);
      ++refused;
    }
  }
  EXPECT_EQ(Failed(), refused);
  EXPECT_EQ(RouteFailed("p1"), refused);
}

// An empty configured token never matches, not even a header token that trims to empty, and an
// empty previous token opens no second way in.
TEST_F(AdmissionTest, EmptyTokenIsRefusedEvenWhenThePreviousTokenIsEmpty) {
  Install({WithAuth(MakeRoute("p1", "/logs"), "")});
  EXPECT_EQ(Post("/logs", "Authorization: Bearer  \r\n").status, 401);
  EXPECT_EQ(Post("/logs", "Authorization: Bearer x\r\n").status, 401);
}

// "TRUE" is not "true", so auth stays off and a request without a token is admitted.
TEST_F(AdmissionTest, AuthSwitchIsExactlyLowercaseTrue) {
  Route upper = WithAuth(MakeRoute("p1", "/logs"), "T");
  upper.auth_enabled = "TRUE";
  Install({upper});
  EXPECT_EQ(Post("/logs").status, 200);
}

// The Host must equal the route's host exactly, port and letter case included, so example.com:9090
// and Example.com match neither route.
TEST_F(AdmissionTest, HostIsComparedByteForByteWithPort) {
  Install({MakeRoute("with-port", "/logs", "example.com:8080"),
           MakeRoute("name-only", "/logs", "example.com")});
  EXPECT_EQ(Post("/logs", "", "{}", "example.com").status, 200);
  EXPECT_EQ(Post("/logs", "", "{}", "example.com:8080").status, 200);
  EXPECT_EQ(Post("/logs", "", "{}", "example.com:9090").status, 404);
  EXPECT_EQ(Post("/logs", "", "{}", "Example.com").status, 404);
}

// The first route in table order whose prefix matches wins, even when a later route also matches;
// prefixes are plain string prefixes, so /logsx falls under "/logs".
TEST_F(AdmissionTest, FirstMatchingRouteInTableOrderWins) {
  // Each route asks for a different token, so a refusal shows which one matched.
  Install(
      {WithAuth(MakeRoute("app", "/logs/app"), "a"), WithAuth(MakeRoute("logs", "/logs"), "b")});
  metrics_.registry.InsertIfAbsent("app");
  metrics_.registry.InsertIfAbsent("logs");
  EXPECT_EQ(Post("/logs/app/x").status, 401);
  EXPECT_EQ(RouteFailed("app"), 1u);
  EXPECT_EQ(Post("/logs/other").status, 401);
  EXPECT_EQ(Post("/logsx").status, 401);
  EXPECT_EQ(RouteFailed("logs"), 2u);
  EXPECT_EQ(Post("/metrics").status, 404);
  EXPECT_EQ(Post("/logs/app/x", "Authorization: Bearer a\r\n").status, 200);
  // Token b belongs to the later route and is refused here, which shows that only the first
  // match's token is checked.
  EXPECT_EQ(Post("/logs/app/x", "Authorization: Bearer b\r\n").status, 401);
}

// The query is cut off before matching and the path is percent-decoded, so an encoded slash counts
// as part of the path while a slash inside the query does not.
TEST_F(AdmissionTest, PathIsDecodedAndWithoutQuery) {
  Install({WithAuth(MakeRoute("app", "/logs/app"), "a")});
  EXPECT_EQ(Post("/logs%2Fapp?x=/y", "Authorization: Bearer a\r\n").status, 200);
  // The escaped form decodes onto the app route's prefix, so it needs token a and is refused
  // without one.
  EXPECT_EQ(Post("/logs/ap%70").status, 401);
  EXPECT_EQ(Post("/x?/logs/app").status, 404);
  // A malformed escape is answered with 400, and the expectation below shows that it is not
  // counted as a failed log.
  RawResponse bad = Post("/logs/%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Failed(), 2u);  // the 401 and the 404, not the malformed request
}

// The first route is skipped because its host differs from "agent"; the empty prefix with no host
// then takes the request.
TEST_F(AdmissionTest, EmptyPrefixMatchesEverything) {
  Install({MakeRoute("specific", "/logs", "other-host"), MakeRoute("catch-all", "")});
  EXPECT_EQ(Post("/anything").status, 200);
}

// The test expects the bucket built with CapacityFor(5) to admit 10 requests back to back and
// refuse the 11th.
TEST_F(AdmissionTest, RateLimitBurstThenRefusal) {
  FakeClock clock;
  Route limited = MakeRoute("p1", "/logs");
  limited.rate_limit_req_sec = 5;
  limited.limiter = std::make_shared<TokenBucket>(5, TokenBucket::CapacityFor(5), clock);
  Route open = MakeRoute("p2", "/open");
  open.rate_limit_req_sec = 5;
  open.limiter = std::make_shared<TokenBucket>(5, TokenBucket::CapacityFor(5), clock);
  Install({limited, open});
  int admitted = 0;
  RawResponse last;
  for (int i = 0; i < 11; ++i) {
    last = Post("/logs");
    admitted += last.status == 200;
  }
  EXPECT_EQ(admitted, 10);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.body, R"({"error": "Too Many Requests"})");
  // No registry record for p1: only the total moves.
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(metrics_.registry.Find("p1"), nullptr);
  // 200,000,000 ns is 0.2 s, one token's worth at 5 per second, so exactly one more request passes
  // before the next 429.
  clock.Advance(200'000'000);
  EXPECT_EQ(Post("/logs").status, 200);
  EXPECT_EQ(Post("/logs").status, 429);
}

// Auth is checked before the limiter: three refusals leave the one-token bucket full, so the first
// authorized request passes and the second finds the bucket empty.
TEST_F(AdmissionTest, RefusedAuthTakesNoToken) {
  FakeClock clock;
  Route r = WithAuth(MakeRoute("p1", "/logs"), "t");
  r.limiter = std::make_shared<TokenBucket>(1, 1, clock);
  Install({r});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("/logs").status, 401);
  EXPECT_EQ(Post("/logs", "Authorization: Bearer t\r\n").status, 200);
  EXPECT_EQ(Post("/logs", "Authorization: Bearer t\r\n").status, 429);
}

TEST_F(AdmissionTest, BodyLimitOnDeclaredLength) {
  Install({MakeRoute("p1", "/logs")});
  metrics_.registry.InsertIfAbsent("p1");
  // Exactly 10485760 bytes (10 × 1048576) is the largest body accepted; the request below declares
  // one byte more.
  std::string body(10485760, 'a');
  {
    // 10 MiB through the sanitizer build can take seconds on a busy machine:
    // the read time-out only guards against an answer that never comes.
    RawConnection big(port(), kBigBodyTimeoutMs);
    ASSERT_TRUE(big.Send(PostRequest("/logs", body, "", "agent")));
    EXPECT_EQ(big.Read().status, 200);
  }

  // Over the limit: answered from the header, the body never read, the route
  // not consulted, and the connection closed.
  RawConnection conn(port());
  conn.Send("POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: 10485761\r\n\r\n");
  RawResponse r = conn.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, kTooLarge);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(conn.PeerClosed());
  // The total moves but p1 stays at 0, even though its record exists.
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(RouteFailed("p1"), 0u);
}

// Writes total bytes of 'x' as chunks of at most chunk bytes, each size in hex, then the zero-size
// last chunk; Chunked(5, 2) gives "2\r\nxx\r\n2\r\nxx\r\n1\r\nx\r\n0\r\n\r\n". With chunk 0 and
// total above 0 the loop never ends.
std::string Chunked(size_t total, size_t chunk) {
  std::string out;
  std::string data(chunk, 'x');
  char size_line[32];
  while (total > 0) {
    size_t n = std::min(total, chunk);
    snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out.append(size_line).append(data, 0, n).append("\r\n");
    total -= n;
  }
  return out + "0\r\n\r\n";
}

// Without a Content-Length the limit is enforced while reading chunks: ten 1 MiB chunks pass and
// keep the connection open, and one more byte gets a 413 and a close.
TEST_F(AdmissionTest, BodyLimitWhileReadingChunked) {
  Install({MakeRoute("p1", "/logs")});
  metrics_.registry.InsertIfAbsent("p1");
  const std::string head = "POST /logs HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    RawConnection conn(port(), kBigBodyTimeoutMs);
    conn.Send(head + Chunked(10485760, 1 << 20));
    EXPECT_EQ(conn.Read().status, 200);
    EXPECT_FALSE(conn.PeerClosed(100));
  }
  {
    RawConnection conn(port(), kBigBodyTimeoutMs);
    conn.Send(head + Chunked(10485761, 1 << 20));
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kTooLarge);
    EXPECT_TRUE(conn.PeerClosed());
  }
  // Unlike the declared-length 413, this one is charged to p1 as well as to the total.
  EXPECT_EQ(Failed(), 1u);
  EXPECT_EQ(RouteFailed("p1"), 1u);
}

// A chunk size line that does not parse gets the same 413 as an oversized body, closes the
// connection and is charged to the route.
TEST_F(AdmissionTest, BrokenChunkedBodyIsAReadFailure) {
  Install({MakeRoute("p1", "/logs")});
  metrics_.registry.InsertIfAbsent("p1");
  RawConnection conn(port());
  conn.Send("POST /logs HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  RawResponse r = conn.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(conn.PeerClosed());
  EXPECT_EQ(RouteFailed("p1"), 1u);
}

// 100 Continue is sent only once the request is admitted; 25 is the exact length of the interim
// status line plus the blank line.
TEST_F(AdmissionTest, ExpectContinueIsAnsweredForAdmittedRequestsOnly) {
  Install({WithAuth(MakeRoute("p1", "/logs"), "t")});
  {
    RawConnection conn(port());
    conn.Send(
        "POST /logs HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\nExpect: 100-continue\r\n"
        "Content-Length: 5\r\n\r\n");
    EXPECT_EQ(conn.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send("hello");
    EXPECT_EQ(conn.Read().status, 200);
  }
  {
    // Refused at the header: the final answer comes at once, the body is never
    // awaited, and the connection ends.
    RawConnection conn(port());
    conn.Send(
        "POST /logs HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(conn.PeerClosed());
  }
}

// Same path through the project's HTTP client with a 3 MiB body and an explicit Expect header; the
// whole body has to arrive for the 200 and kOk.
TEST_F(AdmissionTest, CurlLargeBodyWithExpectContinue) {
  Install({MakeRoute("p1", "/logs")});
  std::string body(3 << 20, 'b');
  HttpClient client;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port()) + "/logs";
  request.headers = {"Expect: 100-continue", "Content-Type: application/json"};
  request.body = body;
  Result<HttpResponse> response = client.Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, kOk);
}

// A request of exactly 1 MiB (1048576 bytes), blank line included, is accepted, while a single
// header value of 1 MiB makes the header block too big and gets 431.
TEST_F(AdmissionTest, HeaderOfOneMebibyteIsAccepted) {
  Install({MakeRoute("p1", "/logs")});
  std::string request = "POST /logs HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nX-Big: ";
  // Subtracts the 4 bytes of the final "\r\n\r\n" so that the whole request comes to exactly 1 <<
  // 20.
  request.append((1 << 20) - request.size() - 4, 'v').append("\r\n\r\n");
  ASSERT_EQ(request.size(), 1u << 20);
  EXPECT_EQ(Exchange(port(), request).status, 200);

  std::string too_big = "POST /logs HTTP/1.1\r\nHost: a\r\nX-Big: ";
  too_big.append(1 << 20, 'v').append("\r\n\r\n");
  EXPECT_EQ(Exchange(port(), too_big).status, 431);
}

// Three requests sent in one write are answered in order on one connection, a 404 and a health
// probe included; a later Connection: close is echoed and the server closes.
TEST_F(AdmissionTest, KeepAliveAndPipelining) {
  Install({MakeRoute("p1", "/logs")});
  RawConnection conn(port());
  conn.Send(PostRequest("/logs", "{\"a\":1}") + PostRequest("/nope", "x") +
            PostRequest("/health", "y"));
  EXPECT_EQ(conn.Read().status, 200);
  EXPECT_EQ(conn.Read().status, 404);
  EXPECT_EQ(conn.Read().status, 200);
  conn.Send("GET /logs HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  RawResponse last = conn.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(conn.PeerClosed());
}

}  // namespace
}  // namespace velkor::proxy
