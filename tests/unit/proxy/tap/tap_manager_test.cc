// Tap batching and upload, against a loopback control plane.
#include "proxy/tap/tap_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/http_server.h"
#include "common/json.h"
#include "common/log.h"
#include "support/http_sink.h"

namespace velkor::proxy {
namespace {

using namespace std::chrono_literals;

// Records every tap upload it receives.
class TapCollector : public HttpHandler {
 public:
  std::optional<ServerResponse> OnHeader(const ServerRequest&, HandlerScope*) override {
    return std::nullopt;
  }
  ServerResponse OnBody(const ServerRequest& request, HandlerScope*, std::string& body,
                        const Status&) override {
    std::lock_guard<std::mutex> lock(mu_);
    uploads_.push_back(
        {std::string(request.path), std::string(request.Header("X-Agent-Token")), body});
    cv_.notify_all();
    return ServerResponse::Owned(status_, "application/json", "{}");
  }
  struct Upload {
    std::string path, token, body;
  };
  std::vector<Upload> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return uploads_.size() >= n; });
    return uploads_;
  }
  unsigned status_ = 202;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Upload> uploads_;
};

class TapManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        collector_, HttpServerOptions{.address = "127.0.0.1:0", .threads = 1});
    ASSERT_TRUE(server_->Listen().ok());
    server_->Serve();
    cfg_.agent_api_key = "key-123";
    cfg_.api_url = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();  // only a teardown
  }

  static json::Value Record(int n) {
    json::Object o;
    o.Set("n", n);
    return json::Value(std::move(o));
  }

  TapCollector collector_;
  std::unique_ptr<HttpServer> server_;
  config::Config cfg_;
};

TEST_F(TapManagerTest, FullBatchesGoAtOnceAndTheRestAtTheTick) {
  // A long tick: the two full batches can only have been sent because they filled.
  TapManager taps(TapOptions{.flush_period = 1500ms});
  taps.EnqueueTap("p1", Record(-1));  // before InitTapManager: dropped
  taps.InitTapManager(cfg_);
  for (int i = 0; i < 60; ++i) taps.EnqueueTap("p1", Record(i));
  taps.EnqueueTap("p2", Record(100));

  auto full = collector_.WaitFor(2, 1000ms);
  ASSERT_EQ(full.size(), 2u);
  auto all = collector_.WaitFor(4);
  ASSERT_EQ(all.size(), 4u);

  std::map<std::string, std::vector<int>> seen;
  for (const auto& upload : all) {
    EXPECT_EQ(upload.path, "/v1/heartbeat/tap-data");
    EXPECT_EQ(upload.token, "key-123");
    // Members in this order: "logs", then "pipeline_id".
    ASSERT_EQ(upload.body.rfind("{\"logs\":[", 0), 0u) << upload.body;
    Result<json::Value> body = json::Parse(upload.body);
    ASSERT_TRUE(body.ok());
    const std::string& id = *body->GetString("pipeline_id");
    for (const json::Value& log : body->Get("logs")->AsArray()) {
      seen[id].push_back(static_cast<int>(log.Get("n")->AsNumber()));
    }
  }
  std::vector<int> expected(60);
  for (int i = 0; i < 60; ++i) expected[i] = i;
  EXPECT_EQ(seen["p1"], expected);
  EXPECT_EQ(seen["p2"], std::vector<int>{100});
  EXPECT_EQ(full[0].body.size() > 0 && full[1].body.size() > 0, true);
}

TEST_F(TapManagerTest, RefusedUploadIsLoggedOncePerBatch) {
  collector_.status_ = 500;
  // Credentials written into the control plane's URL never reach the log.
  cfg_.api_url = "http://tap-user:tap-secret@127.0.0.1:" + std::to_string(server_->port());
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogCaptureForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  TapManager taps(TapOptions{.flush_period = 100ms});
  taps.InitTapManager(cfg_);
  taps.EnqueueTap("p1", Record(1));
  collector_.WaitFor(1);
  // The refusal is logged once its answer is read (EXPECT: the capture must
  // be reset below whatever happens).
  EXPECT_TRUE(velkor::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !lines.empty();
  }));
  // Two more flush periods, in which the batch must not be pushed or logged again.
  std::this_thread::sleep_for(200ms);
  SetLogCaptureForTesting(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[TapManager] Failed to push tap data to http://REDACTED@127.0.0.1:" +
                          std::to_string(server_->port()) + "/v1/heartbeat/tap-data, status: 500");
}

TEST_F(TapManagerTest, RecordIsEncodedWhenOffered) {
  TapManager taps(TapOptions{.flush_period = 100ms});
  taps.InitTapManager(cfg_);
  json::Value record = Record(1);
  taps.EnqueueTap("p1", record);
  record.AsObject().Set("n", 2);
  auto uploads = collector_.WaitFor(1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, R"({"logs":[{"n":1}],"pipeline_id":"p1"})");
}

}  // namespace
}  // namespace velkor::proxy
