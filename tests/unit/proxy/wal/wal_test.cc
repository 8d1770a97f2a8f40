/*
 * Exercises Wal over a LevelDB store kept under the fixture's dir_. The tests cover directory
 * creation and ownership checks in Init, the key and value layout written by Enqueue, and which
 * entries get delivered to an HttpSink. They also cover the recount of stored bytes after a
 * restart and the disk cap with its recovery. A test either takes a running Wal from StartWal or
 * builds one from the fixture's routing_, metrics_, clock_ and FastOptions and calls Init itself.
 * Keys lists stored keys by prefix, Gauge reads a route's buffered bytes, and AgeEntries is called
 * before a test waits for deliveries.
 */
#include "proxy/wal/wal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>

#include "common/files.h"
#include "proxy/wal/wal_fixture.h"
#include "support/http_sink.h"
#include "support/log_capture.h"

namespace velkor::proxy::wal {
namespace {

using ::testing::HasSubstr;
using velkor::testing::HttpSink;
using velkor::testing::LogCapture;
using velkor::testing::WaitUntil;

class WalTest : public WalFixture {};

TEST_F(WalTest, InitCreatesCleanedDirectoryOnceAndLogs) {
  LogCapture log;
  Wal wal(routing_, metrics_, clock_, FastOptions());
  // A Wal whose Init has not run reports zero size and has no store.
  EXPECT_EQ(wal.GetWALSizeBytes(), 0u);
  EXPECT_EQ(wal.store(), nullptr);

  // The parent carries ./ and doubled slashes, and the expected path shows Init normalising it
  // before appending velkor_wal.
  std::string parent = dir_ + "/./a//b/";
  ASSERT_TRUE(wal.Init(parent).ok());
  std::string expected = dir_ + "/a/b/velkor_wal";
  EXPECT_EQ(wal.path(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  // Only the permission bits are compared. 0750 gives group and others no write access.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(log.Contains("[WAL] Initialized LevelDB at " + expected));
  EXPECT_NE(wal.store(), nullptr);
  // LevelDB's own bookkeeping files count before any entry is written.
  EXPECT_GT(wal.GetWALSizeBytes(), 0u);

  // Later calls do nothing, whatever the directory.
  EXPECT_TRUE(wal.Init(dir_ + "/other").ok());
  // The directory that was never created shows that the second Init returns before touching the
  // filesystem.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/other"));
  EXPECT_EQ(wal.path(), expected);
}

TEST_F(WalTest, DirectoriesWeCreateAre0750WhateverTheUmask) {
  // A umask of 077 would strip the group bits from a plain mkdir, so expecting 0750 anyway shows
  // that Init sets the mode itself.
  mode_t old_mask = ::umask(077);
  Wal wal(routing_, metrics_, clock_, FastOptions());
  Status error = wal.Init(dir_ + "/dlq");
  ::umask(old_mask);
  // The umask is restored before any assertion can return early, so later tests keep the original
  // mask.
  ASSERT_TRUE(error.ok()) << error.message();
  // Both the parent that Init created and the store directory inside it are checked.
  for (const std::string& d : {dir_ + "/dlq", dir_ + "/dlq/velkor_wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
}

TEST_F(WalTest, UntrustedStoreDirectoryIsRefused) {
  // Each case prepares DLQ_DIR (dir_/<name>) and maybe its velkor_wal.
  struct Case {
    std::string name;
    std::function<void(const std::string& dlq)> prepare;
    std::string reason;  // empty: accepted
  };
  // The linked-wal case points its symlink at this directory, and the test checks at the end that
  // it is still empty.
  const std::string elsewhere = dir_ + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  const std::vector<Case> cases = {
      {"open-wal",
       [](const std::string& dlq) {
         std::filesystem::create_directories(dlq + "/velkor_wal");
         ::chmod((dlq + "/velkor_wal").c_str(), 0777);
       },
       "/velkor_wal is writable by group or others (mode 0777)"},
      {"group-wal",
       [](const std::string& dlq) {
         std::filesystem::create_directories(dlq + "/velkor_wal");
         ::chmod((dlq + "/velkor_wal").c_str(), 0770);
       },
       "/velkor_wal is writable by group or others (mode 0770)"},
      {"linked-wal",
       [&](const std::string& dlq) {
         std::filesystem::create_directories(dlq);
         std::filesystem::create_directory_symlink(elsewhere, dlq + "/velkor_wal");
       },
       "/velkor_wal is a symbolic link"},
      {"foreign-wal",
       [](const std::string& dlq) {
         std::filesystem::create_directories(dlq + "/velkor_wal");
         ::chmod((dlq + "/velkor_wal").c_str(), 0750);
         // Changing the owner needs root. Without root, chown fails, the directory stays the test
         // user's own, and the case expects Init to accept it.
         if (::chown((dlq + "/velkor_wal").c_str(), 65534, 65534) != 0) return;
       },
       ::geteuid() == 0 ? "/velkor_wal is owned by uid 65534, not by the agent's uid 0" : ""},
      // A parent that was there before is the operator's choice, like /tmp.
      {"open-parent",
       [](const std::string& dlq) {
         std::filesystem::create_directories(dlq);
         ::chmod(dlq.c_str(), 01777);
       },
       ""},
      {"private-wal",
       [](const std::string& dlq) {
         // Mode 0755 lets others read but not write, and Init accepts it.
         std::filesystem::create_directories(dlq + "/velkor_wal");
         ::chmod((dlq + "/velkor_wal").c_str(), 0755);
       },
       ""},
  };
  for (const Case& c : cases) {
    const std::string dlq = dir_ + "/" + c.name;
    c.prepare(dlq);
    Wal wal(routing_, metrics_, clock_, FastOptions());
    Status error = wal.Init(dlq);
    // An empty reason means Init must succeed on the prepared directory.
    if (c.reason.empty()) {
      EXPECT_TRUE(error.ok()) << c.name << ": " << error.message();
      continue;
    }
    ASSERT_FALSE(error.ok()) << c.name;
    // The message is the open-failure prefix, then the directory path, then the case's reason.
    EXPECT_EQ(error.message(),
              "[WAL] Failed to open LevelDB at " + dlq + "/velkor_wal: directory " + dlq + c.reason)
        << c.name;
    // Nothing was written into a refused directory.
    EXPECT_FALSE(std::filesystem::exists(dlq + "/velkor_wal/LOCK")) << c.name;
  }
  // No case, the refused symlink included, wrote anything through the link into its target.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(WalTest, DirectoryThatCannotBeCreatedIsAnError) {
  // A regular file sits where the parent directory should be, so creating velkor_wal beneath it
  // fails.
  std::ofstream(dir_ + "/file") << "x";
  Wal wal(routing_, metrics_, clock_, FastOptions());
  Status error = wal.Init(dir_ + "/file");
  ASSERT_FALSE(error.ok());
  EXPECT_THAT(error.message(),
              HasSubstr("[WAL] Failed to create wal directory " + dir_ + "/file/velkor_wal: "));
  // After the failure the size is zero, as for a Wal whose Init never ran.
  EXPECT_EQ(wal.GetWALSizeBytes(), 0u);
}

TEST_F(WalTest, StoreHeldByAnotherProcessFailsToOpen) {
  std::string wal_path = dir_ + "/velkor_wal";
  ASSERT_TRUE(velkor::MakeDirs(wal_path, 0750).ok());
  // Two pipes order the processes. ready tells the parent whether the child opened the store, and
  // release holds the child until the parent has tried its own Init.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps the store, and with it LevelDB's lock, open until its read on release sees end
  // of file.
  if (child == 0) {
    ::close(release[1]);
    auto store = Store::Open(wal_path);
    char c = store.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // This read blocks until the child has opened the store, so the parent's Init runs while the
  // lock is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  Wal wal(routing_, metrics_, clock_, FastOptions());
  // Init gets the parent directory, appends velkor_wal itself, and then finds the store locked.
  Status error = wal.Init(dir_);
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(error.ok());
  EXPECT_THAT(error.message(), HasSubstr("[WAL] Failed to open LevelDB at " + wal_path + ": "));
  // Only the word lock is checked from LevelDB's own error text.
  EXPECT_THAT(error.message(), HasSubstr("lock"));
}

TEST_F(WalTest, EnqueueStoresPayloadUnderFormattedKey) {
  Wal& wal = StartWal();
  // The explicit length of 11 keeps the embedded NUL and the 0xff byte, so binary data has to come
  // back unchanged.
  const std::string payload("[{\"a\":1}]\0\xff", 11);
  ASSERT_EQ(wal.Enqueue("route-1", "aws_s3", payload), Enqueued::kKept);
  ASSERT_EQ(wal.Enqueue("route-1", "aws_s3", ""), Enqueued::kKept);

  std::vector<std::string> keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  // aws_s3 makes batch keys, and the fixture clock supplies the timestamp. The suffix is eight
  // lowercase hex digits.
  const std::regex shape("batch:route-1:aws_s3:1700000000000000000:[0-9a-f]{8}");
  for (const std::string& key : keys) EXPECT_TRUE(std::regex_match(key, shape)) << key;
  // Same nanosecond, same route and type: the random suffix keeps them apart.
  EXPECT_NE(keys[0], keys[1]);

  // An empty prefix walks every entry.
  std::vector<std::string> values;
  (void)wal.store()->IteratePrefix("", [&](std::string_view, std::string_view v) {
    values.emplace_back(v);
    return true;
  });
  EXPECT_THAT(values, ::testing::UnorderedElementsAre(payload, ""));
  // The route gauge counts payload bytes: 11 for the first payload plus 0 for the empty one.
  EXPECT_EQ(Gauge("route-1"), 11);
}

TEST_F(WalTest, PrefixWalkStartsAtTheFirstKeyFromWhereAsked) {
  Wal& wal = StartWal();
  Store& store = *wal.store();
  // Keys on both sides of the b: prefix show that the walk neither starts before the prefix nor
  // runs past it.
  for (const char* key : {"a:9", "b:1", "b:3", "b:5", "c:0"}) ASSERT_TRUE(store.Put(key, key).ok());
  const struct {
    const char* from;
    std::vector<std::string> visited;
  } cases[] = {
      {"", {"b:1", "b:3", "b:5"}},  // before the prefix: all of it
      {"b:3", {"b:3", "b:5"}},      // a key: included
      {"b:4", {"b:5"}},             // between keys
      {"b:6", {}},                  // past the prefix's last key
      {"c:0", {}},                  // past the prefix itself
  };
  for (const auto& c : cases) {
    std::vector<std::string> visited;
    ASSERT_TRUE(store
                    .IteratePrefix("b:", c.from,
                                   [&](std::string_view key, std::string_view) {
                                     visited.emplace_back(key);
                                     return true;
                                   })
                    .ok());
    EXPECT_EQ(visited, c.visited) << c.from;
  }
}

TEST_F(WalTest, OnlyExactHttpTypesAreQueued) {
  HttpSink sink;
  // Each payload is its own type name, so the bodies the sink receives show which types were sent.
  const char* types[] = {"webhook", "http_upstream", "Webhook", "http", "aws_s3", ""};
  std::vector<Route> routes;
  for (const char* type : types) {
    routes.push_back(MakeRoute(std::string("r-") + type, type, Endpoint(sink.url())));
  }
  SetRoutes(routes);
  Wal& wal = StartWal();
  for (const char* type : types)
    ASSERT_EQ(wal.Enqueue(std::string("r-") + type, type, type), Enqueued::kKept);

  // Only the two exact HTTP types are expected to arrive.
  ASSERT_TRUE(sink.WaitForCount(2));
  // Delivered http entries are deleted from the store.
  ASSERT_TRUE(WaitUntil([&] { return Keys("http:").empty(); }));
  AgeEntries();  // batch entries are never swept here either
  // A few sweeper passes in which nothing more may be sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> bodies;
  for (const auto& r : sink.requests()) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre("webhook", "http_upstream"));
  // The four batch-mode entries remain stored.
  EXPECT_EQ(Keys("batch:").size(), 4u);
}

TEST_F(WalTest, FailedWriteIsReportedAndChangesNothing) {
  LogCapture log;
  Wal& wal = StartWal();
  // Closing the store first makes the next write fail.
  wal.CloseWAL();
  EXPECT_EQ(wal.Enqueue("r1", "webhook", "payload"), Enqueued::kFailed);
  EXPECT_TRUE(log.Contains("[WAL] FATAL: Failed to write to WAL http:r1:webhook:"));
  // No gauge exists for the route, so the failed write left metrics untouched.
  EXPECT_EQ(metrics_.registry.Find("r1"), nullptr);
  wal.CloseWAL();  // a second close is harmless

  Wal never_opened(routing_, metrics_, clock_, FastOptions());
  // Without Init there is no store, and Enqueue reports kFailed.
  EXPECT_EQ(never_opened.Enqueue("r1", "aws_s3", "payload"), Enqueued::kFailed);
}

TEST_F(WalTest, SizeWalkDoesNotFollowLinks) {
  Wal& wal = StartWal();
  uint64_t before = wal.GetWALSizeBytes();
  std::string big = dir_ + "/big";
  // A 1 MiB file is written outside the WAL directory.
  std::ofstream(big) << std::string(1 << 20, 'x');
  std::string link = wal.path() + "/link";
  ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
  // A symlink's own size is the length of its target path. big.size() is the length of that path
  // string, so it is the least the total must grow by.
  uint64_t after = wal.GetWALSizeBytes();
  EXPECT_GE(after, before + big.size());  // the link's own size, not its target's
  // Had the size walk followed the link, the total would have grown by at least 1 MiB.
  EXPECT_LT(after, before + (1 << 20));
}

TEST_F(WalTest, RestartRecountsAndDeliversLeftEntries) {
  HttpSink sink;
  {
    // No routing table: the write-time offers are dropped, entries stay.
    Wal& first = StartWal();
    // Stored bytes are 5 and 3 for r1 and 10 for gone.
    ASSERT_EQ(first.Enqueue("r1", "webhook", "12345"), Enqueued::kKept);
    ASSERT_EQ(first.Enqueue("r1", "webhook", "678"), Enqueued::kKept);
    ASSERT_EQ(first.Enqueue("gone", "aws_s3", "abcdefghij"), Enqueued::kKept);
    first.CloseWAL();
    // Destroying the fixture's Wal lets a fresh one be built over the same directory.
    wal_.reset();
  }
  // A new Metrics starts with no gauges, so any value seen later comes from the restart's recount.
  Metrics fresh;
  SetRoutes({MakeRoute("r1", "webhook", Endpoint(sink.url()))});
  wal_ = std::make_unique<Wal>(routing_, fresh, clock_, FastOptions());
  ASSERT_TRUE(wal_->Init(dir_).ok());
  // The test polls until gone shows its one 10-byte entry, then expects r1 at 5 plus 3.
  ASSERT_TRUE(WaitUntil([&] {
    PipelineMetrics* gone = fresh.registry.Find("gone");
    return gone && gone->buffer_size_bytes.load() == 10;
  }));
  EXPECT_EQ(fresh.registry.Find("r1")->buffer_size_bytes.load(), 8);

  AgeEntries();
  ASSERT_TRUE(sink.WaitForCount(2));
  ASSERT_TRUE(WaitUntil([&] { return fresh.registry.Find("r1")->buffer_size_bytes.load() == 0; }));
  EXPECT_TRUE(Keys("http:").empty());
  // The aws_s3 entry, whose route is no longer in the table, stays stored.
  EXPECT_EQ(Keys("batch:").size(), 1u);
  wal_.reset();  // before `fresh` goes
}

TEST_F(WalTest, CapRefusesNewPayloadsKeepsStoredOnesAndResumesAfterDelivery) {
  // The sink answers 503 until status is switched to 200, so no delivery succeeds while the cap
  // fills.
  std::atomic<int> status{503};
  velkor::testing::HttpSink sink(
      [&](const velkor::testing::SinkRequest&) { return status.load(); });
  SetRoutes({MakeRoute("r", "webhook", Endpoint(sink.url()))});
  WalOptions options = FastOptions();
  // The cap is 256 KiB, or 262144 bytes, and it is re-measured every 20 ms.
  options.max_bytes = 256 << 10;
  options.size_check_period = std::chrono::milliseconds(20);
  Wal& wal = StartWal(options);
  // Payloads that do not compress, so that they take their size in LevelDB's
  // tables as in its log.
  std::mt19937_64 random(7);
  // Each payload is 1000 bytes from a generator with a fixed seed, so every run writes the same
  // bytes.
  auto payload = [&] {
    std::string bytes(1000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  int stored = 0;
  // Writes go on until the first result other than kKept, or until 2000 tries.
  for (int i = 0; i < 2000 && wal.Enqueue("r", "webhook", payload()) == Enqueued::kKept; ++i)
    ++stored;
  ASSERT_LT(stored, 2000);
  EXPECT_TRUE(wal.AtCapacity());
  EXPECT_EQ(wal.Enqueue("r", "webhook", payload()), Enqueued::kFull);
  // With 1000-byte payloads and a 262144-byte cap, at least 200 must fit, and the next check
  // allows at most 262.
  EXPECT_GE(stored, 200);  // about the cap's worth of payloads
  EXPECT_LE(static_cast<uint64_t>(stored) * 1000, options.max_bytes);
  // Nothing stored is dropped, also across re-measurements (which may find a
  // little room the estimate did not see: a few more writes fill it). The
  // time lets about five re-measurements pass; none is observable from here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 50 && wal.Enqueue("r", "webhook", payload()) == Enqueued::kKept; ++i)
    ++stored;
  EXPECT_TRUE(wal.AtCapacity());
  // Every payload answered with kKept is still in the store. None was dropped at the cap.
  EXPECT_EQ(Keys().size(), static_cast<size_t>(stored));

  // Delivery empties the log; deleted entries leave the files and writes resume.
  status = 200;
  AgeEntries();
  ASSERT_TRUE(velkor::testing::WaitUntil([&] { return Keys().empty(); }));
  // AtCapacity clears only after the size is measured again below the cap.
  ASSERT_TRUE(velkor::testing::WaitUntil([&] { return !wal.AtCapacity(); }));
  EXPECT_LT(wal.GetWALSizeBytes(), options.max_bytes);
  EXPECT_EQ(wal.Enqueue("r", "webhook", payload()), Enqueued::kKept);
}

}  // namespace
}  // namespace velkor::proxy::wal
