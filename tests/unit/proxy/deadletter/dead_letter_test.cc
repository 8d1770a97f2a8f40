/*
 * Tests the dead-letter pieces against real directories under /tmp. DeadLetterStore is checked for
 * writing, reading, rotating, capping and taking entries. ReplayIntake is checked for moving spool
 * files into a payload store in order and for refusing a spool directory that others may write to.
 * Further tests cover the write-ahead log forwarder handing discarded entries to the store, and
 * the dead-letter command's list and replay output and its usage errors. Fixtures take a fresh
 * directory from TempDir and remove it afterwards, and Letter builds entries whose fields are
 * compared after reading them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/files.h"
#include "proxy/deadletter/dead_letter_command.h"
#include "proxy/deadletter/dead_letter_store.h"
#include "proxy/deadletter/replay_spool.h"
#include "proxy/wal/wal_fixture.h"
#include "support/http_sink.h"
#include "support/log_capture.h"

namespace velkor::proxy::deadletter {
namespace {

using ::testing::HasSubstr;
using velkor::testing::HttpSink;
using velkor::testing::LogCapture;
using velkor::testing::WaitUntil;

std::string TempDir() {
  char templ[] = "/tmp/dead_letter_test_XXXXXX";
  // mkdtemp fills in the XXXXXX in place; on failure the test is marked failed, but the template
  // text is still returned.
  EXPECT_NE(::mkdtemp(templ), nullptr);
  return templ;
}

// Every letter shares the dest type, reason and time, and its key embeds the route; the status
// defaults to 400.
DeadLetter Letter(std::string route, std::string payload, int status = 400) {
  return DeadLetter{"http:" + route + ":webhook:1:abcdef01",
                    route,
                    "webhook",
                    status,
                    "upstream refused it",
                    1'765'795'800'123'456'789,
                    std::move(payload)};
}

// Flattens each stored file's entries in ReadAll order, which the tests below rely on being oldest
// first.
std::vector<DeadLetter> AllEntries(DeadLetterStore& store) {
  std::vector<DeadLetter> all;
  Result<std::vector<StoredFile>> files = store.ReadAll();
  EXPECT_TRUE(files.ok());
  for (StoredFile& f : files.value()) {
    for (DeadLetter& d : f.entries) all.push_back(std::move(d));
  }
  return all;
}

class DeadLetterStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<DeadLetterStore> Open(DeadLetterOptions options = {}) {
    // Stores live under dl inside the fixture directory, so TearDown removes them; a failed open
    // records a test failure with the store's message.
    auto opened = DeadLetterStore::Open(dir_ + "/dl", options);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return std::move(opened).value();
  }
  std::string dir_ = TempDir();
};

TEST_F(DeadLetterStoreTest, LinesKeepEveryFieldAndAnyPayloadByteForByte) {
  auto store = Open();
  // The explicit length keeps the leading NUL byte, where a C-string constructor would stop.
  const std::string binary("\x00\xff\xfe{\"a\":1}\n\xc3", 11);
  // Covers text with escapes, bytes that are not valid UTF-8 with status 0, and an empty payload.
  const DeadLetter written[] = {Letter("r1", R"([{"msg":"h\u00e9 <x>"}])"), Letter("r2", binary, 0),
                                Letter("r3", "")};
  ASSERT_TRUE(store->Write(written).ok());
  std::vector<DeadLetter> read = AllEntries(*store);
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].payload, written[i].payload) << i;
    EXPECT_EQ(read[i].route_id, written[i].route_id);
    EXPECT_EQ(read[i].dest_type, "webhook");
    EXPECT_EQ(read[i].status, written[i].status);
    EXPECT_EQ(read[i].reason, "upstream refused it");
    EXPECT_EQ(read[i].key, written[i].key);
    EXPECT_EQ(read[i].time_nanos, written[i].time_nanos);
  }
  Result<std::string> raw = ReadWholeFile(dir_ + "/dl/dead-letters-0000000001.jsonl");
  ASSERT_TRUE(raw.ok());
  // The time is written as a UTC timestamp string with nanoseconds, and the payload that is not
  // UTF-8 gets a base64 field.
  EXPECT_THAT(*raw, HasSubstr(R"("time":"2025-12-15T10:50:00.123456789Z")"));
  EXPECT_THAT(*raw, HasSubstr(R"("payload_base64":")"));  // not valid UTF-8
}

TEST_F(DeadLetterStoreTest, FilesRotateAtTheirCapAndTheOldestGoOverTheTotalCap) {
  LogCapture log;
  // With 1000-byte files and 3500 bytes in total, 40 entries with 200-byte payloads force both
  // rotation and removal of the oldest files.
  auto store = Open({.max_file_bytes = 1000, .max_total_bytes = 3500});
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store->Write({{Letter("r", std::string(200, 'a' + i % 26))}}).ok());
  }
  Result<std::vector<StoredFile>> files = store->ReadAll();
  ASSERT_TRUE(files.ok());
  uint64_t total = 0;
  for (const StoredFile& f : files.value()) {
    total += f.bytes;
    // A file is closed only after an append takes it past its cap, so it may exceed 1000 bytes by
    // one entry; the extra 400 allows for that.
    EXPECT_LT(f.bytes, 1000u + 400u) << f.path;  // closed once over its cap
  }
  EXPECT_LE(total, 3500u);
  EXPECT_GE(files->size(), 3u);
  // The newest entry is always kept; the oldest went.
  std::vector<DeadLetter> all = AllEntries(*store);
  // Payload letters cycle through the alphabet, so entry 39 is all 'n' (39 % 26 = 13), and the
  // first entry, all 'a', must have been removed.
  EXPECT_EQ(all.back().payload, std::string(200, 'a' + 39 % 26));
  EXPECT_NE(all.front().payload, std::string(200, 'a'));
  EXPECT_TRUE(
      log.Contains("[DeadLetter] Store over its cap of 3500 bytes; removed its oldest file"));
}

TEST_F(DeadLetterStoreTest, TakeRemovesWhatWasTakenAndKeepsTheRest) {
  // A 300-byte cap spreads the six 100-byte entries over several files, so Take works across
  // files.
  auto store = Open({.max_file_bytes = 300});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store->Write({{Letter(i % 2 ? "odd" : "even", std::string(100, 'x'))}}).ok());
  }
  // A failed take removes nothing.
  Status failed = store->Take([](const DeadLetter&) { return true; },
                              [](std::vector<DeadLetter>&) -> Status { return Error("no"); });
  // A failing callback must leave all six entries in place.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(AllEntries(*store).size(), 6u);

  size_t taken = 0;
  // Indices 1, 3 and 5 are route odd, so three entries reach the callback and the three even ones
  // remain.
  ASSERT_TRUE(store
                  ->Take([](const DeadLetter& d) { return d.route_id == "odd"; },
                         [&](std::vector<DeadLetter>& entries) -> Status {
                           taken = entries.size();
                           return Status::Ok();
                         })
                  .ok());
  EXPECT_EQ(taken, 3u);
  std::vector<DeadLetter> left = AllEntries(*store);
  ASSERT_EQ(left.size(), 3u);
  for (const DeadLetter& d : left) EXPECT_EQ(d.route_id, "even");
}

// Stands in for the write-ahead log: keeps what it is given, refusing the one
// write it is told to (the log at its cap).
class RecordingStore : public PayloadStore {
 public:
  Enqueued Enqueue(std::string_view route_id, std::string_view dest_type,
                   std::string_view payload) override {
    // Pre-increment counts calls from 1, so refuse_call = 2 refuses exactly the second call and 0
    // refuses none; a refused payload is not recorded.
    if (++calls == refuse_call) return Enqueued::kFull;
    stored.push_back(std::string(route_id) + "|" + std::string(dest_type) + "|" +
                     std::string(payload));
    return Enqueued::kKept;
  }
  int calls = 0;
  int refuse_call = 0;
  std::vector<std::string> stored;
};

TEST(ReplayIntakeTest, StoresSpoolFilesInOrderAndKeepsWhatTheLogRefused) {
  const std::string dir = TempDir();
  const std::string spool = SpoolDirectory(dir);
  ASSERT_TRUE(
      WriteSpoolFile(spool, std::vector<DeadLetter>{Letter("a", "1"), Letter("a", "2")}).ok());
  ASSERT_TRUE(WriteSpoolFile(spool, std::vector<DeadLetter>{Letter("b", "3")}).ok());
  RecordingStore store;
  // The refused call is payload 2, the second entry of the first spool file.
  store.refuse_call = 2;
  ReplayIntake intake(spool, store);
  // The first pass keeps 1 and stops at the refusal of 2. The second pass retries 2 and then takes
  // 3 from file b.
  EXPECT_EQ(intake.PickUpOnce(), 1u);  // ends at the refusal
  EXPECT_EQ(intake.PickUpOnce(), 2u);
  EXPECT_EQ(intake.PickUpOnce(), 0u);
  EXPECT_EQ(store.stored, (std::vector<std::string>{"a|webhook|1", "a|webhook|2", "b|webhook|3"}));
  // Each spool file is gone once all its entries are stored.
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(dir);
}

// Spooled entries are delivered with the routes' credentials, so a spool
// directory that others may write to (DLQ_DIR planted under /tmp) is not read.
TEST(ReplayIntakeTest, IgnoresASpoolDirectoryOthersMayWrite) {
  const std::string dir = TempDir();
  const std::string spool = SpoolDirectory(dir);
  ASSERT_TRUE(WriteSpoolFile(spool, std::vector<DeadLetter>{Letter("a", "planted")}).ok());
  // Adding group write makes the intake skip the whole directory and makes WriteSpoolFile fail
  // too.
  std::filesystem::permissions(spool, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  RecordingStore store;
  ReplayIntake intake(spool, store);
  EXPECT_EQ(intake.PickUpOnce(), 0u);
  EXPECT_TRUE(store.stored.empty());
  EXPECT_FALSE(WriteSpoolFile(spool, std::vector<DeadLetter>{Letter("a", "2")}).ok());

  std::filesystem::permissions(spool, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::remove);
  // With group write removed again, the same intake picks up the planted entry.
  EXPECT_EQ(intake.PickUpOnce(), 1u);
  std::filesystem::remove_all(dir);
}

// Runs a write-ahead log from WalFixture whose options send discarded entries to a store in the
// fixture directory.
class ForwarderDeadLetterTest : public wal::WalFixture {
 protected:
  void SetUp() override {
    WalFixture::SetUp();
    auto opened = DeadLetterStore::Open(dir_ + "/dead");
    ASSERT_TRUE(opened.ok());
    dead_ = std::move(opened).value();
  }
  wal::WalOptions Options() {
    wal::WalOptions options = FastOptions();
    options.dead_letters = dead_.get();
    return options;
  }
  std::unique_ptr<DeadLetterStore> dead_;
};

TEST_F(ForwarderDeadLetterTest, EveryDiscardIsKeptFirstWithCountersAndMessageUnchanged) {
  LogCapture log;
  HttpSink sink(
      [](const velkor::testing::SinkRequest& r) { return r.target == "/bad" ? 400 : 503; });
  SetRoutes({wal::MakeRoute("refused", "webhook", wal::Endpoint(sink.url("/bad"))),
             wal::MakeRoute("failing", "webhook", wal::Endpoint(sink.url("/down"))),
             wal::MakeRoute("no-endpoint", "webhook", json::Object())});
  wal::Wal& wal = StartWal(Options());
  ASSERT_EQ(wal.Enqueue("refused", "webhook", "p-refused"), Enqueued::kKept);
  ASSERT_EQ(wal.Enqueue("failing", "webhook", "p-failing"), Enqueued::kKept);
  ASSERT_EQ(wal.Enqueue("no-endpoint", "webhook", "p-no-endpoint"), Enqueued::kKept);
  // Route gone is not in the routing table at all.
  ASSERT_EQ(wal.Enqueue("gone", "http_upstream", "p-gone"), Enqueued::kKept);
  // Waits until only the failing route's entry is left in the log and two failures have been
  // counted.
  ASSERT_TRUE(WaitUntil([&] { return Keys().size() == 1 && TotalFailed() == 2; }));

  std::map<std::string, DeadLetter> by_route;
  for (DeadLetter& d : AllEntries(*dead_)) by_route[d.route_id] = d;
  // The 400, the missing endpoint and the unknown route are dead-lettered, while the 503 entry
  // stays in the log.
  ASSERT_EQ(by_route.size(), 3u);  // a 5xx entry stays in the log instead
  EXPECT_EQ(by_route["refused"].status, 400);
  EXPECT_EQ(by_route["refused"].payload, "p-refused");
  EXPECT_EQ(by_route["refused"].reason, "upstream refused it");
  EXPECT_THAT(by_route["refused"].key, ::testing::StartsWith("http:refused:webhook:"));
  EXPECT_EQ(by_route["no-endpoint"].reason, "no endpointUrl");
  EXPECT_EQ(by_route["gone"].reason, "route not in the routing table");
  EXPECT_EQ(by_route["gone"].dest_type, "http_upstream");
  EXPECT_EQ(Failed("refused"), 1u);
  EXPECT_EQ(Failed("no-endpoint"), 1u);
  // The unknown route's discard is stored but not counted as a failure.
  EXPECT_EQ(Failed("gone"), 0u);
  EXPECT_TRUE(log.Contains("[WAL] Upstream returned 400 for http:refused:webhook:"));
}

TEST_F(ForwarderDeadLetterTest, AnEntryTheStoreCannotKeepStaysInTheLog) {
  LogCapture log;
  HttpSink sink([](const velkor::testing::SinkRequest&) { return 404; });
  SetRoutes({wal::MakeRoute("r", "webhook", wal::Endpoint(sink.url()))});
  // Removing the store's directory makes every later append fail.
  std::filesystem::remove_all(dead_->directory());  // every append now fails
  wal::Wal& wal = StartWal(Options());
  ASSERT_EQ(wal.Enqueue("r", "webhook", "payload"), Enqueued::kKept);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("[DeadLetter] Failed to keep 1 discarded"); }));
  // The 404 entry could not be dead-lettered, so it stays in the log and no failure is counted.
  EXPECT_EQ(Keys().size(), 1u);
  EXPECT_EQ(TotalFailed(), 0u);
  EXPECT_EQ(Gauge("r"), 7);
}

class DeadLetterCommandTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Captures stdout in a memory stream and sends stderr to a temporary file. The environment
  // lookup maps only DLQ_DIR and VELKOR_DEAD_LETTER_DIR into the fixture directory and gives an
  // empty string for any other name.
  int Run(std::vector<std::string_view> args) {
    char* out_buf = nullptr;
    size_t out_len = 0;
    std::FILE* out = open_memstream(&out_buf, &out_len);
    std::FILE* err = std::tmpfile();
    auto env = [&](const char* name) -> std::string {
      if (std::string_view(name) == "DLQ_DIR") return dir_ + "/dlq";
      if (std::string_view(name) == "VELKOR_DEAD_LETTER_DIR") return dir_ + "/dl";
      return "";
    };
    int code = RunDeadLetterCommand(args, env, out, err);
    // The memory stream's buffer and length are valid only after fclose, so out_ is copied
    // afterwards.
    std::fclose(out);
    out_ = std::string(out_buf, out_len);
    std::free(out_buf);
    std::fclose(err);
    return code;
  }

  std::string dir_ = TempDir();
  std::string out_;
};

TEST_F(DeadLetterCommandTest, ListSummarisesAndReplayOfARouteFillsAStoppedAgentsLog) {
  {
    // The store is destroyed at the end of this block, before the command opens the same
    // directory.
    auto store = DeadLetterStore::Open(dir_ + "/dl");
    ASSERT_TRUE(store.ok());
    std::vector<DeadLetter> letters;
    for (int i = 0; i < 5; ++i) letters.push_back(Letter("r1", "p" + std::to_string(i)));
    letters.push_back(Letter("r2", "other", 404));
    ASSERT_TRUE(store.value()->Write(letters).ok());
  }
  ASSERT_EQ(Run({"list"}), 0);
  EXPECT_THAT(out_, HasSubstr(": 6 entries in 1 files"));
  // The fields are route, dest type, entries, payload bytes (five two-byte payloads give 10) and a
  // status:count pair.
  EXPECT_THAT(out_, HasSubstr("r1\twebhook\t5\t10\t400:5\t"));
  EXPECT_THAT(out_, HasSubstr("r2\twebhook\t1\t5\t404:1\t"));

  // Replay writes r1's entries into the velkor_wal log under DLQ_DIR and removes them from the
  // dead-letter store, as the later list shows.
  ASSERT_EQ(Run({"replay", "--route", "r1"}), 0);
  EXPECT_THAT(out_, HasSubstr("Replayed 5 entries into the write-ahead log at " + dir_ +
                              "/dlq/velkor_wal"));
  auto wal_store = wal::Store::Open(dir_ + "/dlq/velkor_wal");
  ASSERT_TRUE(wal_store.ok()) << wal_store.error().message;
  std::vector<std::string> payloads;
  (void)wal_store.value()->IteratePrefix("http:r1:webhook:",
                                         [&](std::string_view, std::string_view v) {
                                           payloads.emplace_back(v);
                                           return true;
                                         });
  EXPECT_EQ(payloads, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
  // Closed before the next run opens the same log.
  wal_store.value()->Close();

  ASSERT_EQ(Run({"list"}), 0);
  // Only r2's entry remains after the replay.
  EXPECT_THAT(out_, HasSubstr(": 1 entries"));
  EXPECT_EQ(Run({"replay", "--route", "r1"}), 0);
  EXPECT_THAT(out_, HasSubstr("No dead letters of route r1 to replay"));
}

TEST_F(DeadLetterCommandTest, BadUsageIsRefused) {
  // Each case, from no arguments to an unknown flag, must exit with code 2.
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{},
                                             {"show"},
                                             {"list", "--route", "x"},
                                             {"replay", "--route"},
                                             {"replay", "--bogus"}}) {
    EXPECT_EQ(Run(args), 2) << (args.empty() ? "" : args[0]);
  }
}

}  // namespace
}  // namespace velkor::proxy::deadletter
