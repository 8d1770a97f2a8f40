// The generic HTTP server: time-outs, shutdown, listen errors, the two phases.
#include "common/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <future>
#include <thread>

#include "support/raw_http.h"

namespace velkor {
namespace {

using testing::Exchange;
using testing::PostRequest;
using testing::RawConnection;
using testing::RawResponse;
using Steady = std::chrono::steady_clock;

// Answers /refuse from the header and /big with big_body (for HEAD); echoes
// other bodies; /block waits for Release.
class TestHandler : public HttpHandler {
 public:
  std::optional<ServerResponse> OnHeader(const ServerRequest& request, HandlerScope*) override {
    if (request.path == "/refuse") return ServerResponse::Static(403, "text/plain", "no");
    if (request.path == "/big") return ServerResponse::Static(200, "text/plain", big_body);
    return std::nullopt;
  }
  std::string_view big_body;
  ServerResponse OnBody(const ServerRequest& request, HandlerScope*, std::string& body,
                        const Status& read_error) override {
    if (request.path == "/block") {
      entered_.set_value();
      release_.get_future().wait();
    }
    if (!read_error.ok()) return ServerResponse::Static(413, "text/plain", "too large");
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
    ASSERT_TRUE(server_->Listen().ok());
    server_->Serve();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Steady::now() + std::chrono::seconds(5)).ok());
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

TEST_F(HttpServerTest, HeaderTimeOutCountsFromAcceptThenFromTheFirstByte) {
  Start({.header_timeout = std::chrono::milliseconds(300)});
  RawConnection silent(port());
  RawConnection kept(port());
  kept.Send(PostRequest("/echo", "1"));
  EXPECT_EQ(kept.Read().status, 200);
  RawConnection partial(port());
  partial.Send("POST /echo HTTP/1.1\r\nHost: a\r\n");
  RawConnection slow_body(port());
  slow_body.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nab");

  EXPECT_TRUE(partial.PeerClosed(3000));
  EXPECT_EQ(partial.Read().status, 0);  // dropped without an answer
  // A new connection that never sends a byte is dropped the same way.
  EXPECT_TRUE(silent.PeerClosed(3000));
  // More than a header time-out more, in which the two below must not be cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  // A kept-alive idle connection and a slow body are never timed out.
  kept.Send(PostRequest("/echo", "3"));
  EXPECT_EQ(kept.Read().body, "3");
  slow_body.Send("cd");
  EXPECT_EQ(slow_body.Read().body, "abcd");
}

// Framing that cannot be trusted (RFC 9112 sections 3.2 and 6) is refused before
// the handler sees the request, and the connection ends: otherwise a body the
// server does not decode is read as the next request.
TEST_F(HttpServerTest, FaultyFramingAndHostAreRefusedAndTheConnectionCloses) {
  Start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  auto with_body = [&](std::string head) {
    char size_line[32];
    snprintf(size_line, sizeof size_line, "%zx\r\n", smuggled.size());
    return head + "\r\n" + size_line + smuggled + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;  // 200: accepted, connection kept
  } cases[] = {
      {"gzip alone", with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"identity", with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n"),
       400},
      {"chunked not last",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n"), 400},
      {"chunked twice",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n"), 400},
      {"unknown coding before chunked",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n"), 501},
      {"unknown coding in an earlier field",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n"
                 "Transfer-Encoding: chunked\r\n"),
       501},
      {"coding on HTTP/1.0",
       with_body("POST /e HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"obs-fold in Transfer-Encoding",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n"), 400},
      {"obs-fold in Content-Length",
       "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       400},
      {"no Host on HTTP/1.1", "GET /e HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /e HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Hosts on HTTP/1.0", "GET /e HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      // What stays accepted.
      {"chunked in any case",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n"), 200},
      {"chunked after an empty element",
       with_body("POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked\r\n"), 200},
      {"no Host on HTTP/1.0", "GET /e HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
      {"obs-fold elsewhere", "GET /e HTTP/1.1\r\nHost: a\r\nX-Folded: a\r\n b\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    RawConnection conn(port());
    conn.Send(c.request);
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_FALSE(conn.PeerClosed(50)) << c.name;
      continue;
    }
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
  }
}

TEST_F(HttpServerTest, ContentLengthOfAHundredMillionBytesAndMore) {
  // HEAD never reads the body, so the view may cover untouched address space.
  const size_t size = 123456789;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  handler_.big_body = std::string_view(static_cast<const char*>(pages), size);
  Start();
  RawConnection conn(port());
  conn.Send("HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n");
  RawResponse r = conn.ReadHead();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "123456789");
  EXPECT_FALSE(conn.PeerClosed(50));
  server_->Shutdown(Steady::now() + std::chrono::seconds(5)).IgnoreError();  // only a teardown
  server_.reset();
  munmap(pages, size);
}

std::string ChunkedPost(std::string_view path, std::string_view chunks) {
  return std::string("POST ") + std::string(path) +
         " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// Beast counts only chunk data against the body limit; everything else on the
// wire must fit the read buffer, whose size is bounded.
TEST_F(HttpServerTest, ChunkLinesAndTrailersBeyondTheReadBufferEndTheRequest) {
  Start({.header_limit = 8192});
  const std::string endless(256 << 10, 'e');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"chunk extension", ChunkedPost("/echo", "5;ext=" + endless)},
      {"chunk size line", ChunkedPost("/echo", std::string(64 << 10, '0'))},
      {"trailer section", ChunkedPost("/echo", "5\r\nhello\r\n0\r\nX-Trailer: " + endless)},
  };
  for (const Case& c : cases) {
    RawConnection conn(port());
    conn.Send(c.request);
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
  }
  // Extensions and trailers that fit are read; trailer fields are not added
  // to the request (its views into the header stay valid).
  RawConnection conn(port());
  conn.Send(ChunkedPost("/echo", "5;a=" + std::string(4000, 'x') + "\r\nhello\r\n0\r\nX-T: " +
                                     std::string(6000, 't') + "\r\n\r\n"));
  RawResponse r = conn.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("X-Method"), "POST");
}

TEST_F(HttpServerTest, BodyBudgetRefusesDeclaredAndChunkedBodiesBeyondIt) {
  Start({.threads = 1, .body_budget = 1 << 20});
  const std::string part(600 << 10, 'p');
  auto declared = [&](std::string_view extra) {
    return "POST /echo HTTP/1.1\r\nHost: a\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n";
  };
  // Holds 600 KiB of the budget while its body is outstanding.
  RawConnection holder(port());
  holder.Send(declared("Expect: 100-continue\r\n"));
  ASSERT_EQ(holder.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");

  // Declared beyond what is left: refused before the body is read.
  RawConnection refused(port());
  refused.Send(declared(""));
  RawResponse r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(refused.PeerClosed());

  // Chunked: refused when it crosses the budget.
  RawConnection chunked(port());
  std::string chunk = "19000\r\n" + std::string(100 << 10, 'c') + "\r\n";
  std::string chunks;
  for (int i = 0; i < 6; ++i) chunks += chunk;
  chunked.Send(ChunkedPost("/echo", chunks));
  EXPECT_EQ(chunked.Read().status, 503);
  EXPECT_TRUE(chunked.PeerClosed());

  // Small bodies still fit beside the holder.
  EXPECT_EQ(Exchange(port(), PostRequest("/echo", std::string(100 << 10, 's'))).status, 200);

  // The holder's share returns with its answer.
  holder.Send(part);
  EXPECT_EQ(holder.Read().body.size(), part.size());
  EXPECT_EQ(Exchange(port(), declared("") + part).status, 200);
  EXPECT_EQ(Exchange(port(), ChunkedPost("/echo", chunks + "0\r\n\r\n")).status, 200);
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
  EXPECT_TRUE(done.get().ok());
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
  EXPECT_TRUE(done.get().ok());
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
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "context deadline exceeded");
  handler_.Release();
  EXPECT_EQ(busy.Read().status, 200);
  server_.reset();
}

TEST(HttpServerListenTest, ErrorsReadLikeListenErrors) {
  TestHandler handler;
  HttpServer first(handler, {.address = ":0"});
  ASSERT_TRUE(first.Listen().ok());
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
    ASSERT_FALSE(status.ok()) << c.address;
    EXPECT_EQ(status.message(), c.error);
  }
}

}  // namespace
}  // namespace velkor
