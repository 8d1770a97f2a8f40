// The outgoing HTTP client: which URLs it requests, how it follows redirects
// (and what it takes along), and how much of an answer it reads.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/http_sink.h"
#include "support/streaming_peer.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using testing::HttpSink;
using testing::Reply;
using testing::SinkRequest;
using testing::SinkResponse;
using testing::StreamingPeer;

HttpRequest Post(std::string url, std::string_view body = "payload") {
  HttpRequest request;
  request.url = std::move(url);
  request.body = body;
  request.timeout = 5000ms;
  return request;
}

TEST(RedactUrlTest, UserInfoIsReplacedWhereverItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://user:secret@host", "ftp://REDACTED@host"},
      {"https://user:secret@host:8443/v1?x=1", "https://REDACTED@host:8443/v1?x=1"},
      {"http://token@host/", "http://REDACTED@host/"},
      {"http://us:p@ss@host/a@b", "http://REDACTED@host/a@b"},
      {"user:secret@127.0.0.1:8090/v1", "REDACTED@127.0.0.1:8090/v1"},
      {"http://host/path@not-user-info", "http://host/path@not-user-info"},
      {"http://host?q=a@b", "http://host?q=a@b"},
      {"http://127.0.0.1:8090", "http://127.0.0.1:8090"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactUrl(url), want) << url;
}

TEST(UrlSchemeTest, OnlyAUrlWithItsOwnSchemeCanBecomeARequest) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/x", "http"},
      {"HTTPS://example.com", "https"},
      {"ftp://user:pw@host", "ftp"},
      {"localhost/sink/x", "error: parse \"localhost/sink/x\": missing protocol scheme"},
      {"127.0.0.1:8090/v1/heartbeat",
       "error: parse \"127.0.0.1:8090/v1/heartbeat\": missing protocol scheme"},
      {"u:secret@localhost/x", "error: parse \"REDACTED@localhost/x\": missing protocol scheme"},
      {"/relative/path", "error: parse \"/relative/path\": missing protocol scheme"},
  };
  for (const auto& [url, want] : cases) {
    Result<std::string> got = UrlScheme(url);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message, want) << url;
  }
  EXPECT_FALSE(UrlScheme("http://bad host/").ok());
}

TEST(HttpClientTest, SchemelessUrlIsRefusedNotGuessed) {
  HttpSink server;
  HttpClient client;
  Result<HttpResponse> got = client.Do(Post("127.0.0.1:" + std::to_string(server.port()) + "/x"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("missing protocol scheme"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, RedirectKeepsMethodAndBodyAndCredentialsStayWithTheirOrigin) {
  HttpSink other;
  int status = 0;
  HttpSink first([&](const SinkRequest& r) {
    if (r.target == "/start") return SinkResponse(status, "", {"Location: /same"});
    if (r.target == "/same") {
      return SinkResponse(status, "", {"Location: " + other.base_url() + "/elsewhere"});
    }
    return SinkResponse(500);
  });
  for (int code : {301, 302, 303, 307, 308}) {
    status = code;
    HttpClient client;
    HttpRequest request = Post(first.base_url() + "/start", "the-body");
    request.headers = {"X-Agent-Token: agent-key", "Authorization: Bearer t", "DD-API-KEY: dd",
                       "Content-Type: application/json"};
    request.credentials.emplace("user", "password");
    Result<HttpResponse> got = client.Do(request);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->status, 200);
  }
  std::vector<SinkRequest> same = first.requests();
  std::vector<SinkRequest> moved = other.requests();
  ASSERT_EQ(same.size(), 10u);
  ASSERT_EQ(moved.size(), 5u);
  for (const SinkRequest& r : same) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "the-body");
    ASSERT_NE(r.Header("X-Agent-Token"), nullptr) << r.target;
    EXPECT_EQ(*r.Header("X-Agent-Token"), "agent-key");
    EXPECT_NE(r.Header("DD-API-KEY"), nullptr);
  }
  for (const SinkRequest& r : moved) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/elsewhere");
    EXPECT_EQ(r.body, "the-body");
    EXPECT_EQ(*r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Agent-Token"), nullptr);
    EXPECT_EQ(r.Header("Authorization"), nullptr);
    EXPECT_EQ(r.Header("DD-API-KEY"), nullptr);
  }
}

TEST(HttpClientTest, RedirectsStopAfterTenHops) {
  // Each hop on a new connection (the test above hops over a kept-alive one).
  HttpSink loop([](const SinkRequest&) { return SinkResponse(307, "", {"Location: /again"}); },
                HttpSink::kCloseAfterAnswer);
  HttpClient client;
  Result<HttpResponse> got = client.Do(Post(loop.base_url() + "/start"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("stopped after 10 redirects"), std::string::npos)
      << got.error().message;
  EXPECT_EQ(loop.requests().size(), 11u);
  EXPECT_EQ(got.error().http_status, 307);

  // Not following: the redirect is the answer.
  HttpRequest request = Post(loop.base_url() + "/start");
  request.follow_redirects = false;
  got = client.Do(request);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 307);
}

TEST(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  HttpSink server(
      [](const SinkRequest&) { return SinkResponse(302, "", {"Location: file:///etc/passwd"}); });
  HttpClient client;
  Result<HttpResponse> got = client.Do(Post(server.base_url() + "/"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("unsupported protocol scheme \"file\""), std::string::npos)
      << got.error().message;
}

TEST(RedirectCheckTest, NeverDowngradesHttps) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"https", "https://a/x", true},  {"http", "https://a/x", true},  {"http", "http://a/x", true},
      {"https", "http://a/x", false},  {"https", "HTTP://a/x", false}, {"http", "ftp://a/x", false},
      {"https", "localhost/x", false},
  };
  for (const Case& c : cases) {
    Result<std::string> next = CheckRedirect(c.from, c.to);
    EXPECT_EQ(next.ok(), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST(ProxyEnvironmentTest, OnlyACertainlyDirectRequestSkipsTheProxyClient) {
  struct Case {
    const char* variable;
    const char* no_proxy;
    const char* scheme;
    const char* host;
    bool may_apply;
  };
  const Case cases[] = {
      {nullptr, nullptr, "http", "example.com", false},
      {"http_proxy", nullptr, "http", "example.com", true},
      {"HTTP_PROXY", nullptr, "http", "example.com", true},  // libcurl decides
      {"https_proxy", nullptr, "http", "example.com", false},
      {"https_proxy", nullptr, "https", "example.com", true},
      {"ALL_PROXY", nullptr, "http", "example.com", true},
      {"http_proxy", "*", "http", "example.com", false},
      {"http_proxy", "other.org, .Example.com", "http", "api.example.COM", false},
      {"http_proxy", "example.com", "http", "example.com", false},
      {"http_proxy", "ample.com", "http", "example.com", true},
      {"http_proxy", "127.0.0.1", "http", "127.0.0.1", false},
  };
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  for (const Case& c : cases) {
    for (const char* name : names) ::unsetenv(name);
    if (c.variable) ::setenv(c.variable, "http://127.0.0.1:9/", 1);
    if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy, 1);
    ProxyEnvironment proxies;
    EXPECT_EQ(proxies.MayApply(c.scheme, c.host), c.may_apply)
        << (c.variable ? c.variable : "-") << " " << (c.no_proxy ? c.no_proxy : "-") << " "
        << c.scheme << "://" << c.host;
  }
  for (const char* name : names) ::unsetenv(name);
}

TEST(RetryAfterTest, SecondsOrADate) {
  EXPECT_EQ(ParseRetryAfter("120"), 120);
  EXPECT_EQ(ParseRetryAfter(" 7 "), 7);
  EXPECT_EQ(ParseRetryAfter(""), 0);
  EXPECT_EQ(ParseRetryAfter("-3"), 0);
  EXPECT_EQ(ParseRetryAfter("soon"), 0);
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), 0);  // past
  const int64_t ahead = ParseRetryAfter("Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_GT(ahead, int64_t{365} * 24 * 3600 * 50);
}

TEST(ParseUrlTest, PartsForARequestWrittenByHand) {
  Result<UrlParts> plain = ParseUrl("http://example.com/a/../b?x=1#frag");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->host_header, "example.com");
  EXPECT_EQ(plain->port, "80");
  EXPECT_EQ(plain->target, "/b?x=1");
  EXPECT_FALSE(plain->has_user_info);
  Result<UrlParts> v6 = ParseUrl("http://u:p@[::1]:8080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]:8080");
  EXPECT_EQ(v6->target, "/");
  EXPECT_TRUE(v6->has_user_info);
  EXPECT_FALSE(ParseUrl("localhost/x").ok());
}

TEST(HttpClientTest, AnswerBodyIsCappedAsAFailedRead) {
  // A declared length over the cap fails at once, before any body arrives.
  StreamingPeer declared(Reply("HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n"));
  HttpClient client;
  HttpRequest request = Post(declared.url());
  request.timeout = 3000ms;
  auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> got = client.Do(request);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("answer body larger than 67108864 bytes"), std::string::npos)
      << got.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);  // not the time-out
  EXPECT_EQ(got.error().http_status, 200);

  // A chunked body is cut off where it crosses the cap.
  StreamingPeer chunked([](int fd) {
    if (!StreamingPeer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
    for (int i = 0; i < 64; ++i) {
      if (!StreamingPeer::Write(fd, chunk)) return;
    }
  });
  request = Post(chunked.url());
  request.max_body_bytes = 100000;
  got = client.Do(request);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("answer body larger than 100000 bytes"), std::string::npos)
      << got.error().message;

  // A long answer of unknown length arrives whole and in order.
  std::string long_body;
  for (int i = 0; long_body.size() < (7u << 19); ++i) long_body += std::to_string(i) + ",";
  StreamingPeer unknown_length([&](int fd) {
    if (!StreamingPeer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (size_t at = 0; at < long_body.size(); at += 5000) {
      std::string piece = long_body.substr(at, 5000);
      char size_line[16];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      if (!StreamingPeer::Write(fd, size_line + piece + "\r\n")) return;
    }
    StreamingPeer::Write(fd, "0\r\n\r\n");
  });
  got = client.Do(Post(unknown_length.url()));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(got->body == long_body) << got->body.size() << " of " << long_body.size();

  // Up to the cap is fine.
  HttpSink exact([](const SinkRequest&) { return SinkResponse(200, std::string(100000, 'y')); });
  request = Post(exact.base_url());
  request.max_body_bytes = 100000;
  got = client.Do(request);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->body.size(), 100000u);
}

TEST(HttpClientTest, UnreadAnswerEndsWithItsHeaders) {
  // The status is in, the body never comes: the exchange is over anyway.
  StreamingPeer stalled(Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"took\""));
  HttpClient client;
  HttpRequest request = Post(stalled.url());
  request.answer_body = AnswerBody::kUnread;
  request.timeout = 3000ms;
  auto started = std::chrono::steady_clock::now();
  Result<HttpResponse> got = client.Do(request);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(HttpClientTest, AnswerCompleteEndsTheReadEarly) {
  StreamingPeer stalled(Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nenough|rest"));
  HttpClient client;
  HttpRequest request = Post(stalled.url());
  request.timeout = 3000ms;
  request.answer_complete = [](long status, std::string_view body) {
    return status == 200 && body.find('|') != std::string_view::npos;
  };
  Result<HttpResponse> got = client.Do(request);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->body.substr(0, 7), "enough|");
}

}  // namespace
}  // namespace velkor
