/*
 * Runs BatchSweeper against a real store in a temporary directory, with a fake clock and a
 * recording UploaderFactory. Tests write batch:<route>:<type>:<nanos>:<suffix> keys, raise the
 * buffer gauge as the writer would, call SweepBatches, and then inspect the recorded uploads, the
 * keys left, the gauge and the captured log lines. Entries are grouped per route and sink type,
 * and a group is flushed once it is older than its batch time or reaches its batch size; its keys
 * are deleted after a successful upload.
 */
#include "proxy/batcher/batch_sweeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/log.h"
#include "proxy/batcher/batch_settings.h"
#include "support/http_sink.h"

namespace velkor::proxy::batcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1741944413 * kSecond;  // 2025-03-14 09:26:53 UTC

struct UploadCall {
  std::string dest_type;
  std::string bucket;
  std::string body;
  std::string object;
};

// Stands in for the destinations: records each upload; can refuse builds or
// uploads, or run a hook in the middle of an upload.
class RecordingUploaders : public UploaderFactory {
 public:
  // Returns an error for fail_build_type, a null uploader with ok status for any type outside the
  // four batch destinations, and otherwise a Recording tied to this factory that carries the
  // config's bucketName.
  Result<std::unique_ptr<Uploader>> Build(std::string_view dest_type,
                                          const json::Object& config) override {
    if (dest_type == fail_build_type) return Error("bad credentials");
    if (dest_type != "gcp_storage" && dest_type != "aws_s3" && dest_type != "datadog" &&
        dest_type != "elasticsearch") {
      return std::unique_ptr<Uploader>();
    }
    return std::unique_ptr<Uploader>(new Recording(
        *this, std::string(dest_type), std::string(config.StringOrEmpty("bucketName"))));
  }

  // Returns a copy taken under the lock, because uploads may record from the sweeper's own thread.
  std::vector<UploadCall> calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls_;
  }

  std::string fail_build_type;
  // Number of upcoming uploads to fail with "boom"; a failing upload is still recorded in calls_.
  int failures_left = 0;
  // Runs before mu is taken, so the hook can close or reopen the store without holding the lock.
  std::function<void()> during_upload;
  std::mutex mu;

 private:
  class Recording : public Uploader {
   public:
    Recording(RecordingUploaders& owner, std::string type, std::string bucket)
        : owner_(owner), type_(std::move(type)), bucket_(std::move(bucket)) {}
    Status Upload(Deadline, std::string_view data, const std::string& object_name) override {
      if (owner_.during_upload) owner_.during_upload();
      std::lock_guard<std::mutex> lock(owner_.mu);
      owner_.calls_.push_back({type_, bucket_, std::string(data), object_name});
      if (owner_.failures_left > 0) {
        --owner_.failures_left;
        return Error("boom");
      }
      return Status::Ok();
    }

   private:
    RecordingUploaders& owner_;
    std::string type_, bucket_;
  };
  std::vector<UploadCall> calls_;
};

json::Object Config(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

// An absent configuration (nullopt) is not the same as an empty object:
// UndeliverableEntriesAreDeletedWithoutUploadOrFailureCount treats the first as undeliverable and
// uploads with the second.
Route SinkRoute(std::string id, std::string type, std::optional<json::Object> config,
                std::string secondary_type = "", std::optional<json::Object> secondary = {}) {
  Route r;
  r.id = std::move(id);
  r.sink_type = std::move(type);
  r.sink_config = std::move(config);
  r.secondary_sink_type = std::move(secondary_type);
  r.secondary_sink_config = std::move(secondary);
  return r;
}

class BatchSweeperTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, and log capture is installed before any sweep so that every
  // log line lands in logs_.
  void SetUp() override {
    char tmpl[] = "/tmp/velkor-batch-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    OpenStore();
    SetLogCaptureForTesting([this](std::string_view m) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs_.emplace_back(m);
    });
  }
  // Capture is removed and the store closed before the directory it lives in is deleted.
  void TearDown() override {
    SetLogCaptureForTesting(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void OpenStore() {
    auto opened = wal::Store::Open(dir_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened.value());
  }

  void SetRoutes(std::vector<Route> routes) {
    auto table = std::make_shared<RoutingTable>();
    table->routes = std::move(routes);
    routing_.Store(std::move(table));
  }

  // Writes an entry as the log would, written `age` before now.
  std::string Put(const std::string& route, const std::string& type, int64_t age,
                  const std::string& payload) {
    char suffix[16];
    // The counter gives each key a distinct 8-hex-digit suffix, so two entries written at the same
    // time still get different keys.
    std::snprintf(suffix, sizeof suffix, "%08x", ++counter_);
    std::string key = "batch:" + route + ":" + type + ":" +
                      std::to_string(clock_.WallNanos() - age) + ":" + suffix;
    PutRaw(key, payload, route);
    return key;
  }
  void PutRaw(const std::string& key, const std::string& payload, const std::string& route) {
    EXPECT_TRUE(store_->Put(key, payload).ok());
    // The gauge is raised by the payload size only, which is why a flush brings it back to exactly
    // 0 and the separators never count.
    metrics_.AdjustPipelineBuffer(route, static_cast<int64_t>(payload.size()));
  }

  // An empty prefix lists every key in the store, in the store's order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    EXPECT_TRUE(store_
                    ->IteratePrefix("",
                                    [&](std::string_view k, std::string_view) {
                                      keys.emplace_back(k);
                                      return true;
                                    })
                    .ok());
    return keys;
  }
  int64_t Gauge(const std::string& route) {
    PipelineMetrics* m = metrics_.registry.Find(route);
    return m ? m->buffer_size_bytes.load() : 0;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return logs_;
  }

  std::string dir_;
  std::unique_ptr<wal::Store> store_;
  FakeClock clock_{kNow};
  Metrics metrics_;
  ThreadSafeConfig routing_;
  RecordingUploaders uploaders_;
  // Declared after every member it refers to, so they exist before it is built and outlive it; the
  // lambda reads store_ on each call, so OpenStore can swap the store under it.
  BatchSweeper sweeper_{[this] { return store_.get(); }, routing_, metrics_, uploaders_, clock_};
  uint32_t counter_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// An entry is due only when the oldest one is strictly older than the 60 s default: at exactly 60
// s nothing moves, and one nanosecond later both entries go in one object joined by "\n".
TEST_F(BatchSweeperTest, FlushesOnceTheOldestEntryIsOverTheBatchTime) {
  SetRoutes({SinkRoute("r1", "aws_s3", Config({{"bucketName", "bkt"}}))});
  Put("r1", "aws_s3", 59 * kSecond, "a");
  Put("r1", "aws_s3", 10 * kSecond, "bb");
  sweeper_.SweepBatches();
  clock_.Advance(kSecond);  // exactly 60 s: not more than the batch time
  sweeper_.SweepBatches();
  EXPECT_THAT(uploaders_.calls(), IsEmpty());
  EXPECT_EQ(Keys().size(), 2u);
  EXPECT_EQ(Gauge("r1"), 3);

  clock_.Advance(1);
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dest_type, "aws_s3");
  EXPECT_EQ(calls[0].body, "a\nbb");
  // The name carries the sweep time, one second after kNow, and ends in .txt because the route
  // sets no json parser.
  EXPECT_THAT(calls[0].object, MatchesRegex("velkor-20250314-092654-[0-9a-f]{8}\\.txt"));
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_EQ(Gauge("r1"), 0);  // the payloads, not the separator
  // 4 bytes are "a" + "\n" + "bb", and the log names the bucket from the sink config.
  EXPECT_THAT(Logs(), ElementsAre("[Batcher] Successfully flushed 4 bytes to bkt"));
}

// batchSize "1" means 1 MiB, so 600 KiB + 500 KiB reaches it and the first two entries flush
// together; the group that follows is judged by the age of its own oldest entry, not by the age of
// the flushed ones. r2's 3 MiB entry flushes at age 0 on size alone.
TEST_F(BatchSweeperTest, SizeFlushMidRunStartsANewGroupJudgedByItsOwnAge) {
  SetRoutes({SinkRoute("r1", "datadog", Config({{"batchSize", "1"}})),
             SinkRoute("r2", "elasticsearch", Config({{"batchSize", "1"}}))});
  const std::string big1(600 * 1024, 'x'), big2(500 * 1024, 'y'), huge(3 << 20, 'z');
  Put("r1", "datadog", 120 * kSecond, big1);
  Put("r1", "datadog", 100 * kSecond, big2);  // reaches 1 MiB: flushed with the one before
  std::string c = Put("r1", "datadog", 30 * kSecond, "c");
  std::string d = Put("r1", "datadog", 5 * kSecond, "d");
  Put("r2", "elasticsearch", 0, huge);  // over the size on its own
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].body == big1 + "\n" + big2);
  EXPECT_EQ(calls[1].dest_type, "elasticsearch");
  EXPECT_EQ(calls[1].body.size(), huge.size());
  // "c" and "d" form a group of their own, 30 s old: not due yet.
  EXPECT_THAT(Keys(), ElementsAre(c, d));
  EXPECT_EQ(Gauge("r1"), 2);

  // 31 s more puts "c" at 61 s, past the 60 s default, so the remaining group now flushes.
  clock_.Advance(31 * kSecond);
  sweeper_.SweepBatches();
  calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, "c\nd");
  EXPECT_THAT(Keys(), IsEmpty());
}

// Route A has two sink types, so its entries form two groups, while B's batchTime of 3600 s keeps
// its 120 s entry waiting.
TEST_F(BatchSweeperTest, EachRouteAndTypeIsAGroupWithItsOwnConfiguration) {
  SetRoutes({
      SinkRoute("A", "aws_s3", Config({{"bucketName", "a-bucket"}}), "datadog", json::Object()),
      SinkRoute("B", "aws_s3", Config({{"bucketName", "b-bucket"}, {"batchTime", "3600"}})),
      SinkRoute("C", "gcp_storage", Config({{"bucketName", "primary"}}), "gcp_storage",
                Config({{"bucketName", "secondary"}})),
  });
  Put("A", "aws_s3", 120 * kSecond, "a1");
  Put("A", "aws_s3", 90 * kSecond, "a2");
  Put("A", "datadog", 120 * kSecond, "ad");
  std::string b = Put("B", "aws_s3", 120 * kSecond, "b1");
  Put("C", "gcp_storage", 120 * kSecond, "c1");
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bucket, "a-bucket");
  EXPECT_EQ(calls[0].body, "a1\na2");
  EXPECT_EQ(calls[1].dest_type, "datadog");
  EXPECT_EQ(calls[1].body, "ad");
  // Both sinks of C are "gcp_storage": the primary's configuration serves.
  EXPECT_EQ(calls[2].bucket, "primary");
  EXPECT_THAT(Keys(), ElementsAre(b));  // B waits an hour
  // 5 bytes are "a1\na2"; the datadog flush is logged with its type name, while the storage
  // flushes use bucketName.
  EXPECT_THAT(Logs(), ElementsAre("[Batcher] Successfully flushed 5 bytes to a-bucket",
                                  "[Batcher] Successfully flushed 2 bytes to datadog",
                                  "[Batcher] Successfully flushed 2 bytes to primary"));
}

// Entries whose route is gone, whose route has no sink of that type, or whose sink config is
// absent are deleted and their gauge cleared without counting a failure, whereas an empty config
// object still uploads.
TEST_F(BatchSweeperTest, UndeliverableEntriesAreDeletedWithoutUploadOrFailureCount) {
  SetRoutes({SinkRoute("r1", "aws_s3", Config({{"bucketName", "bkt"}})),
             SinkRoute("r3", "gcp_storage", std::nullopt),        // absent configuration
             SinkRoute("r4", "elasticsearch", json::Object())});  // empty: present
  Put("gone", "aws_s3", 120 * kSecond, "route removed");
  Put("r1", "datadog", 120 * kSecond, "no such sink");
  Put("r3", "gcp_storage", 120 * kSecond, "null config");
  Put("r4", "elasticsearch", 120 * kSecond, "kept");
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "kept");
  EXPECT_THAT(Keys(), IsEmpty());
  for (const char* route : {"gone", "r1", "r3", "r4"}) EXPECT_EQ(Gauge(route), 0) << route;
  EXPECT_EQ(metrics_.totals.failed_logs.load(), 0u);
  // Dereferenced without a check: the test expects the gauge adjustment in Put to have created a
  // record for "gone".
  EXPECT_EQ(metrics_.registry.Find("gone")->traffic.failed_logs.load(), 0u);
}

// With a dead-letter store configured, both undeliverable entries go into one stored file, each
// with its route, type, payload and reason, before their keys are deleted.
TEST_F(BatchSweeperTest, UndeliverableEntriesGoToTheDeadLetterStoreFirst) {
  auto dead = deadletter::DeadLetterStore::Open(dir_ + "-dead");
  ASSERT_TRUE(dead.ok());
  BatchSweeper sweeper([this] { return store_.get(); }, routing_, metrics_, uploaders_, clock_,
                       {.dead_letters = dead.value().get()});
  SetRoutes({SinkRoute("r1", "aws_s3", Config({{"bucketName", "bkt"}}))});
  Put("gone", "aws_s3", 120 * kSecond, "route removed");
  Put("r1", "datadog", 120 * kSecond, "no such sink");
  sweeper.SweepBatches();
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_EQ(metrics_.totals.failed_logs.load(), 0u);
  Result<std::vector<deadletter::StoredFile>> files = dead.value()->ReadAll();
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  const auto& entries = files.value()[0].entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].route_id, "gone");
  EXPECT_EQ(entries[0].payload, "route removed");
  EXPECT_EQ(entries[0].reason, "route not in the routing table");
  EXPECT_EQ(entries[1].dest_type, "datadog");
  EXPECT_EQ(entries[1].reason, "no sink of this type");
  EXPECT_EQ(entries[1].status, 0);
  std::filesystem::remove_all(dir_ + "-dead");
}

// The factory gives no uploader for these types, so their entries stay through repeated sweeps
// whatever their age or size, and no log line is written.
TEST_F(BatchSweeperTest, UnsupportedTypeIsNeverUploadedNorDeleted) {
  SetRoutes({SinkRoute("r", "http", Config({{"batchSize", "1"}})),
             SinkRoute("s", "blackhole", json::Object())});
  std::string a = Put("r", "http", 3600 * kSecond, std::string(2 << 20, 'h'));
  std::string b = Put("s", "blackhole", 3600 * kSecond, "x");
  sweeper_.SweepBatches();
  sweeper_.SweepBatches();
  EXPECT_THAT(uploaders_.calls(), IsEmpty());
  EXPECT_THAT(Keys(), ElementsAre(a, b));
  EXPECT_THAT(Logs(), IsEmpty());
}

// A failed upload keeps the entry and its gauge; the next sweep picks a new object name and
// succeeds.
TEST_F(BatchSweeperTest, FailedUploadIsRetriedNextSweepUnderANewName) {
  Route route =
      SinkRoute("r", "aws_s3", Config({{"bucketName", "bkt"}, {"pathTemplate", "logs/YYYY/MM/"}}));
  route.parser = "json";
  SetRoutes({route});
  Put("r", "aws_s3", 120 * kSecond, "{}");
  uploaders_.failures_left = 1;
  sweeper_.SweepBatches();
  EXPECT_EQ(Keys().size(), 1u);
  EXPECT_EQ(Gauge("r"), 2);
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The path template and the json parser shape the name, and because the clock has not moved,
  // only the suffix tells the two names apart.
  EXPECT_THAT(calls[0].object,
              MatchesRegex("logs/2025/03/velkor-20250314-092653-[0-9a-f]{8}\\.json"));
  EXPECT_NE(calls[0].object, calls[1].object);
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_THAT(Logs(),
              ElementsAre("[Batcher] Upload failed for " + calls[0].object + " to bkt: boom",
                          "[Batcher] Successfully flushed 2 bytes to bkt"));
}

// A build failure is logged per type and leaves that group's entries in place, while other groups
// in the same sweep still flush.
TEST_F(BatchSweeperTest, ClientThatCannotBeBuiltLeavesTheEntries) {
  SetRoutes(
      {SinkRoute("g", "gcp_storage", json::Object()), SinkRoute("s", "aws_s3", json::Object())});
  std::string g = Put("g", "gcp_storage", 120 * kSecond, "x");
  std::string a = Put("s", "aws_s3", 120 * kSecond, "y");
  uploaders_.fail_build_type = "gcp_storage";
  sweeper_.SweepBatches();
  EXPECT_THAT(Keys(), ElementsAre(g));
  Put("s", "aws_s3", 120 * kSecond, "z");
  uploaders_.fail_build_type = "aws_s3";
  sweeper_.SweepBatches();
  EXPECT_EQ(Keys().size(), 1u);  // "z"
  // In the second sweep gcp builds again and flushes "x", while a fresh, failing aws build leaves
  // "z", even though aws built fine in the first sweep.
  EXPECT_THAT(Logs(), ElementsAre("[Batcher] GCP Init Failed: bad credentials",
                                  "[Batcher] Successfully flushed 1 bytes to ",  // "y"
                                  "[Batcher] Successfully flushed 1 bytes to ",  // "x"
                                  "[Batcher] AWS Init Failed: bad credentials"));
}

// Closing the store during the upload lets the upload succeed but makes the deletion fail, so the
// entry and its gauge stay; after reopening, the same payload is uploaded a second time.
TEST_F(BatchSweeperTest, FailedDeletionAfterUploadLeadsToASecondUpload) {
  SetRoutes({SinkRoute("r", "datadog", json::Object())});
  Put("r", "datadog", 120 * kSecond, "once");
  uploaders_.during_upload = [this] { store_->Close(); };
  sweeper_.SweepBatches();
  EXPECT_THAT(Logs(), ElementsAre("[Batcher] Failed to delete keys after successful upload: "
                                  "leveldb: closed"));
  // 4 is the size of "once", still counted in the gauge.
  EXPECT_EQ(Gauge("r"), 4);

  uploaders_.during_upload = nullptr;
  store_.reset();
  OpenStore();
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, "once");
  EXPECT_THAT(Keys(), IsEmpty());
}

TEST_F(BatchSweeperTest, UploadsRunAfterTheWalkHasReleasedTheStore) {
  // A store that reopens itself (after a full disk) must not wait for an
  // upload: while one runs, the sweeper holds no iterator or snapshot, so the
  // directory's lock is free the moment the store lets go of it.
  SetRoutes({SinkRoute("r1", "aws_s3", Config({{"bucketName", "b1"}})),
             SinkRoute("r2", "datadog", Config({}))});
  Put("r1", "aws_s3", 120 * kSecond, "one");
  Put("r2", "datadog", 120 * kSecond, "two");
  std::unique_ptr<wal::Store> reopened;
  std::string reopen_error;
  uploaders_.during_upload = [&] {
    // Acts only on the first upload, so the reopen is attempted once.
    if (reopened || !reopen_error.empty()) return;
    store_->Close();
    auto again = wal::Store::Open(dir_);
    if (again.ok()) {
      reopened = std::move(again.value());
    } else {
      reopen_error = again.error().message;
    }
  };
  sweeper_.SweepBatches();
  uploaders_.during_upload = nullptr;
  EXPECT_TRUE(reopened) << reopen_error;
  EXPECT_EQ(uploaders_.calls().size(), 1u);  // the closed store ended the sweep
  reopened.reset();
}

// Keys are split on ':' and only those with exactly five parts are swept; a time that does not
// parse reads as 0, which makes the entry far older than any batch time.
TEST_F(BatchSweeperTest, OnlyKeysOfFivePartsAreConsidered) {
  SetRoutes({SinkRoute("r", "aws_s3", json::Object())});
  PutRaw("batch:r:aws_s3:1:2:3", "six parts", "r");
  PutRaw("batch:r:aws_s3", "three parts", "r");
  PutRaw("batch:r:aws_s3:not-a-time:0000abcd", "time reads as 0", "r");
  sweeper_.SweepBatches();
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, "time reads as 0");
  EXPECT_THAT(Keys(), ElementsAre("batch:r:aws_s3", "batch:r:aws_s3:1:2:3"));
}

// A sweep with no routing table, or with a store getter that returns null, does nothing and leaves
// the entry in place.
TEST_F(BatchSweeperTest, NothingHappensWithoutAStoreOrARoutingTable) {
  Put("r", "aws_s3", 120 * kSecond, "x");
  sweeper_.SweepBatches();  // no routing table yet
  SetRoutes({SinkRoute("r", "aws_s3", json::Object())});
  BatchSweeper closed_log([] { return nullptr; }, routing_, metrics_, uploaders_, clock_);
  closed_log.SweepBatches();
  EXPECT_THAT(uploaders_.calls(), IsEmpty());
  EXPECT_EQ(Keys().size(), 1u);
}

// With a 1 ms first delay and a 5 ms period, the thread must flush an entry written before the
// start and another written later; leaving the scope destroys the sweeper before the calls are
// read.
TEST_F(BatchSweeperTest, ThreadSweepsPeriodicallyUntilDestroyed) {
  SetRoutes({SinkRoute("r", "aws_s3", json::Object())});
  Put("r", "aws_s3", 120 * kSecond, "x");
  {
    BatchSweeperOptions options;
    options.first_delay = std::chrono::milliseconds(1);
    options.period = std::chrono::milliseconds(5);
    BatchSweeper sweeper([this] { return store_.get(); }, routing_, metrics_, uploaders_, clock_,
                         options);
    sweeper.StartBatchSweeper();
    sweeper.StartBatchSweeper();  // a second start does nothing
    ASSERT_TRUE(testing::WaitUntil([&] { return Keys().empty(); }));
    Put("r", "aws_s3", 120 * kSecond, "y");
    ASSERT_TRUE(testing::WaitUntil([&] { return Keys().empty(); }));
  }
  auto calls = uploaders_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, "y");
}

}  // namespace
}  // namespace velkor::proxy::batcher
