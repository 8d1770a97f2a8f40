// One heartbeat against a scripted loopback peer: the request it sends and
// how each kind of outcome is classified.
#include "sync/heartbeat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/log.h"
#include "support/streaming_peer.h"

namespace velkor::sync {
namespace {

using velkor::testing::Reply;
using velkor::testing::StreamingPeer;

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
  StreamingPeer peer(
      Reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer),
      std::chrono::milliseconds(0));
  config_.api_url = peer.base_url();
  metrics_.totals.failed_logs = 4;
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
  EXPECT_EQ(metrics_.totals.failed_logs, 0u);
}

TEST_F(HeartbeatTest, StalledBodyIsAReadFailureNotAnUnreachablePeer) {
  StreamingPeer peer(Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"pipel"));
  config_.api_url = peer.base_url();
  options_.request_timeout = std::chrono::milliseconds(300);
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: "));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_FALSE(holder_.Load());
}

TEST_F(HeartbeatTest, OversizedAnswerIsAReadFailure) {
  // 1.5 GiB announced: refused at the headers, nothing is buffered.
  StreamingPeer peer(Reply("HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n{\"pipel"));
  config_.api_url = peer.base_url();
  Heartbeat heartbeat = Make();
  heartbeat.SyncWithControlPlane();
  EXPECT_TRUE(Logged("[Heartbeat] Failed to read response body: POST \"" + peer.base_url() +
                     "/v1/heartbeat\": answer body larger than 67108864 bytes"));
  EXPECT_FALSE(Logged("[Heartbeat] Attempting to load from local cache..."));
  EXPECT_FALSE(holder_.Load());
}

TEST_F(HeartbeatTest, NonOkStatusWithStalledBodyIsStillThatStatus) {
  StreamingPeer peer(Reply("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{"));
  config_.api_url = peer.base_url();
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
