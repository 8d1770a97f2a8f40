// The generic HTTP server: time-outs, shutdown, listen errors, the two phases.
#include "common/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/raw_http.h"

namespace velkor {
namespace {

using testing::PostRequest;
using testing::RawConnection;
using testing::RawResponse;
using Steady = std::chrono::steady_clock;

// Answers /refuse from the header; echoes other bodies; /block waits for Release.
class TestHandler : public HttpHandler {
 public:
  std::optional<ServerResponse> OnHeader(const ServerRequest& request, HandlerScope*) override {
    if (request.path == "/refuse") return ServerResponse::Static(403, "text/plain", "no");
    return std::nullopt;
  }
  ServerResponse OnBody(const ServerRequest& request, HandlerScope*, std::string& body,
                        const Status& read_error) override {
    if (request.path == "/block") {
      entered_.set_value();
      release_.get_future().wait();
    }
    if (read_error) return ServerResponse::Static(413, "text/plain", "too large");
    return ServerResponse::Owned(200, "text/plain", std::move(body))
        .AddHeader("X-Method", std::string(request.method));
  }
  void WaitUntilBlocked() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(handler_, options);
    ASSERT_FALSE(server_->Listen());
    server_->Serve();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(Steady::now() + std::chrono::seconds(5)));
    }
  }
  uint16_t port() const { return server_->port(); }

  TestHandler handler_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, TwoPhasesEchoAndEarlyAnswer) {
  Start();
  RawConnection conn(port());
  conn.Send(PostRequest("/echo", "hello"));
  RawResponse echo = conn.Read();
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "hello");
  EXPECT_EQ(echo.Header("X-Method"), "POST");
  EXPECT_FALSE(echo.Header("Date").empty());
  // An early answer skips a small body and keeps the connection.
  conn.Send(PostRequest("/refuse", std::string(1000, 'z')) + PostRequest("/echo", "again"));
  EXPECT_EQ(conn.Read().status, 403);
  EXPECT_EQ(conn.Read().body, "again");
  conn.Send("HEAD /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  RawResponse head = conn.Read();
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(conn.PeerClosed(100));
}

TEST_F(HttpServerTest, HeaderTimeOutCountsFromTheFirstByteOnly) {
  Start({.header_timeout = std::chrono::milliseconds(300)});
  RawConnection idle(port());
  RawConnection kept(port());
  kept.Send(PostRequest("/echo", "1"));
  EXPECT_EQ(kept.Read().status, 200);
  RawConnection partial(port());
  partial.Send("POST /echo HTTP/1.1\r\nHost: a\r\n");
  RawConnection slow_body(port());
  slow_body.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab");

  EXPECT_TRUE(partial.PeerClosed(3000));
  EXPECT_EQ(partial.Read().status, 0);  // dropped without an answer
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  // Idle connections (fresh or kept alive) and a slow body are never timed out.
  idle.Send(PostRequest("/echo", "2"));
  EXPECT_EQ(idle.Read().body, "2");
  kept.Send(PostRequest("/echo", "3"));
  EXPECT_EQ(kept.Read().body, "3");
  slow_body.Send("cd");
  EXPECT_EQ(slow_body.Read().body, "abcd");
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  Start();
  RawConnection idle(port());
  RawConnection busy(port());
  busy.Send(PostRequest("/block", "x"));
  handler_.WaitUntilBlocked();

  auto done = std::async(std::launch::async, [&] {
    return server_->Shutdown(Steady::now() + std::chrono::seconds(5));
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler_.Release();
  RawResponse r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  // The idle connection may share the blocked thread, so it is closed by now at the latest.
  EXPECT_TRUE(idle.PeerClosed(3000));
  EXPECT_FALSE(done.get());
  EXPECT_EQ(RawConnection(port()).Send("x"), false);
  server_.reset();
}

TEST_F(HttpServerTest, LargeBodiesAreHandledOffTheLoopWhichServesOthersMeanwhile) {
  Start({.threads = 1, .offload_from = 100});
  RawConnection large(port());
  large.Send(PostRequest("/block", std::string(100, 'L')));
  handler_.WaitUntilBlocked();
  // The only loop is free: a small body on another connection is answered.
  RawConnection small(port());
  small.Send(PostRequest("/echo", "small"));
  EXPECT_EQ(small.Read().body, "small");
  // Shutdown waits for the offloaded answer, which closes its connection.
  auto done = std::async(std::launch::async, [&] {
    return server_->Shutdown(Steady::now() + std::chrono::seconds(5));
  });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  handler_.Release();
  RawResponse r = large.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(100, 'L'));
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_FALSE(done.get());
  server_.reset();
}

TEST_F(HttpServerTest, OffloadedAnswerKeepsTheConnectionForTheNextRequests) {
  Start({.threads = 1, .offload_from = 5});
  RawConnection conn(port());
  conn.Send(PostRequest("/echo", "large") + PostRequest("/echo", "tiny"));
  RawResponse first = conn.Read();
  EXPECT_EQ(first.body, "large");
  EXPECT_EQ(first.Header("X-Method"), "POST");
  EXPECT_EQ(conn.Read().body, "tiny");
  conn.Send(PostRequest("/echo", "large again"));
  EXPECT_EQ(conn.Read().body, "large again");
  EXPECT_FALSE(conn.PeerClosed(100));
}

TEST_F(HttpServerTest, ShutdownReportsAMissedDeadline) {
  Start();
  RawConnection busy(port());
  busy.Send(PostRequest("/block", "x"));
  handler_.WaitUntilBlocked();
  Status status = server_->Shutdown(Steady::now() + std::chrono::milliseconds(100));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message, "context deadline exceeded");
  handler_.Release();
  EXPECT_EQ(busy.Read().status, 200);
  server_.reset();
}

TEST(HttpServerListenTest, ErrorsReadLikeListenErrors) {
  TestHandler handler;
  HttpServer first(handler, {.address = ":0"});
  ASSERT_FALSE(first.Listen());
  std::string port = std::to_string(first.port());

  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {":abc", "listen tcp: lookup tcp/abc: unknown port"},
      {":99999", "listen tcp: address 99999: invalid port"},
  };
  for (const Case& c : cases) {
    HttpServer server(handler, {.address = c.address});
    Status status = server.Listen();
    ASSERT_TRUE(status) << c.address;
    EXPECT_EQ(status->message, c.error);
  }
}

}  // namespace
}  // namespace velkor
