// One heartbeat against a scripted loopback peer: the request it sends and
// how each kind of outcome is classified.
#include "sync/heartbeat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/log.h"

namespace velkor::sync {
namespace {

// Accepts one connection, reads one request, writes `reply` and then keeps
// the connection open until the client closes it or `hold` has passed (to
// stall a body).
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : reply_(std::move(reply)), hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Available once the heartbeat has returned.
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[8192];
    size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16)));
      }
    }
    ssize_t ignored = ::write(fd, reply_.data(), reply_.size());
    (void)ignored;
    // Stall until the client gives up (closes) or the hold ends.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(hold_.count())) > 0) {
      ignored = ::read(fd, buf, sizeof buf);
    }
    ::close(fd);
  }

  std::string reply_;
  std::chrono::milliseconds hold_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() {
    char tmpl[] = "/tmp/velkor-heartbeat-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_.agent_api_key = "secret-key-abcdefgh";
    config_.agent_id = "agent-7";
    config_.heartbeat_interval_sec = 15;
    options_.config_dir = dir_ + "/config";
    options_.request_timeout = std::chrono::milliseconds(2000);
    options_.hostname = [] { return std::string("host-x"); };
    options_.deployment.dockerenv_path = dir_ + "/no-dockerenv";
    SetLogCaptureForTesting([this](std::string_view m) { logs_.emplace_back(m); });
  }
  ~HeartbeatTest() override {
    SetLogCaptureForTesting(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  Heartbeat Make() {
    return Heartbeat(
        config_, holder_, metrics_, [] { return uint64_t{123}; }, SystemClock::Instance(),
        options_);
  }
  bool Logged(std::string_view prefix) const {
    for (const auto& l : logs_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::string dir_;
  config::Config config_;
  HeartbeatOptions options_;
  proxy::ThreadSafeConfig holder_;
  proxy::Metrics metrics_;
  std::vector<std::string> logs_;
};

TEST_F(HeartbeatTest, PostsTelemetryWithHeadersAndAppliesTheAnswer) {
  std::string answer = R"({"agentStatus":"active","pipelines":[{"id":"p1","ingest_path":"/a"}]})";
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
  config_.api_url = peer.url();
  metrics_.totals.total_failed_logs = 4;
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();

  const std::string& req = peer.request();
  EXPECT_EQ(req.rfind("POST /v1/heartbeat HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nX-Agent-Token: secret-key-abcdefgh\r\n"), std::string::npos);
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind(R"({"agent_id":"agent-7","metrics":{"cpu_usage":)", 0), 0u) << body;
  EXPECT_NE(
      body.find(R"("buffer_size_bytes":123,"routed_logs":0,"filtered_logs":0,"failed_logs":4,)"),
      std::string::npos);
  EXPECT_NE(body.find(R"("pipeline_metrics":{},"hostname":"host-x","version":")"),
            std::string::npos);
  EXPECT_NE(body.find(R"(","deploymentType":"binary"})"), std::string::npos);
  EXPECT_EQ(body.find("secret-key"), std::string::npos);

  ASSERT_TRUE(holder_.Load());
  EXPECT_EQ(holder_.Load()->routes->front().id, "p1");
  // Counters were taken.
  EXPECT_EQ(metrics_.totals.total_failed_logs, 0u);
}

TEST_F(HeartbeatTest, StalledBodyIsAReadFailureNotAnUnreachablePeer) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"pipel",
                    std::chrono::milliseconds(5000));
  config_.api_url = peer.url();
  options_.request_timeout = std::chrono::milliseconds(300);
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: "));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_FALSE(holder_.Load());
}

TEST_F(HeartbeatTest, OversizedAnswerIsAReadFailure) {
  // 1.5 GiB announced: refused at the headers, nothing is buffered.
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n{\"pipel",
                    std::chrono::milliseconds(5000));
  config_.api_url = peer.url();
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: POST \"" + peer.url() +
                     "/v1/heartbeat\": answer body larger than 67108864 bytes"));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_FALSE(holder_.Load());
}

TEST_F(HeartbeatTest, NonOkStatusWithStalledBodyIsStillThatStatus) {
  ScriptedPeer peer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{",
                    std::chrono::milliseconds(5000));
  config_.api_url = peer.url();
  options_.request_timeout = std::chrono::milliseconds(300);
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();
  EXPECT_TRUE(Logged("[Heartbeat] Control plane returned non-200 status: 401"));
  ASSERT_TRUE(holder_.Load());
  EXPECT_EQ(holder_.Load()->agent_status, "deleted");
}

TEST_F(HeartbeatTest, UnreachableOrUnusableUrls) {
  // A port nobody listens on: a transport failure, so the cache is tried.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  config_.api_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  ::close(fd);
  EXPECT_TRUE(Logged("[Heartbeat] Network request failed: "));
  EXPECT_TRUE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_TRUE(Logged("[Heartbeat] Failed to load local cache: "));

  logs_.clear();
  config_.api_url = "file:///etc";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(Logged(
      "[Heartbeat] Network request failed: POST \"file:///etc/v1/heartbeat\": unsupported protocol "
      "scheme \"file\""));

  // Credentials in the URL are redacted in every message that names it.
  logs_.clear();
  config_.api_url = "ftp://user:url-secret@127.0.0.1";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(
      Logged("[Heartbeat] Network request failed: POST \"ftp://REDACTED@127.0.0.1/v1/heartbeat\": "
             "unsupported protocol scheme \"ftp\""));
  config_.api_url = "http://user:url-secret@127.0.0.1:1";
  config_.agent_api_key = "key\nX-Injected: 1";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(Logged(
      "[Heartbeat] Network request failed: POST \"http://REDACTED@127.0.0.1:1/v1/heartbeat\": "
      "invalid header field value for \"X-Agent-Token\""));
  config_.api_url = "http://user:url-secret@bad host";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(Logged("[Heartbeat] Error creating request: "));
  for (const std::string& line : logs_) EXPECT_EQ(line.find("url-secret"), std::string::npos);
  config_.agent_api_key = "secret-key-abcdefgh";

  // Without a scheme the request cannot be built: no transport failure, no cache.
  logs_.clear();
  config_.api_url = "127.0.0.1:8090";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(
      Logged("[Heartbeat] Error creating request: parse \"127.0.0.1:8090/v1/heartbeat\": missing "
             "protocol scheme"));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));

  logs_.clear();
  config_.api_url = "http://bad host";
  {
    Heartbeat heartbeat = Make();
    heartbeat.SyncWithControlPlane();
  }
  EXPECT_TRUE(Logged("[Heartbeat] Error creating request: "));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));
}

}  // namespace
}  // namespace velkor::sync
