// Store::LevelBytes reads LevelDB's own listing of its tables: the disk cap
// relies on it to know what the next compaction may rewrite.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "proxy/wal/store.h"

namespace velkor::proxy::wal {
namespace {

namespace fs = std::filesystem;

class StoreLevelsTest : public ::testing::Test {
 protected:
  ~StoreLevelsTest() override { fs::remove_all(dir_); }

  // Bytes of the table files in the store's directory, counted independently.
  uint64_t TableFileBytes() const {
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == ".ldb") total += entry.file_size();
    }
    return total;
  }

  static uint64_t Sum(const std::vector<uint64_t>& levels) {
    return std::accumulate(levels.begin(), levels.end(), uint64_t{0});
  }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/velkor-store-levels-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
};

TEST_F(StoreLevelsTest, CountsEveryTableOnItsLevel) {
  Result<std::unique_ptr<Store>> opened = Store::Open(dir_, {.write_buffer_size = 64 << 10});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Store& store = **opened;
  Result<std::vector<uint64_t>> empty = store.LevelBytes();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Sum(empty.value()), 0u);

  // Two routes written in turn, as the agent does. Keys that look like the
  // listing's own lines (a newline, a level header) must not confuse it.
  // Values that do not compress, so that the tables hold their size.
  std::mt19937_64 random(7);
  auto value = [&] {
    std::string bytes(1000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  for (int i = 0; i < 600; ++i) {
    std::string time = std::to_string(1000000 + i);
    ASSERT_TRUE(store.Put("batch:b\n--- level 5 ---\n 1:99[:es:" + time + ":x", value()).ok());
    ASSERT_TRUE(store.Put("http:a:webhook:" + time + ":x", value()).ok());
  }
  Result<std::vector<uint64_t>> written = store.LevelBytes();
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(written.value().size(), 7u);  // LevelDB's levels
  EXPECT_GT(written.value()[0] + written.value()[1], 0u);
  EXPECT_EQ(written.value()[5], 0u);

  // After a full compaction (nothing else runs then) the listing and the
  // directory agree; level 0 is empty.
  ASSERT_TRUE(store.CompactRange("", "").ok());
  Result<std::vector<uint64_t>> compacted = store.LevelBytes();
  ASSERT_TRUE(compacted.ok());
  EXPECT_EQ(compacted.value()[0], 0u);
  EXPECT_GT(Sum(compacted.value()), 1000u * 1000);
  EXPECT_EQ(Sum(compacted.value()), TableFileBytes());

  store.Close();
  EXPECT_FALSE(store.LevelBytes().ok());
}

// The disk cap finds each group's deleted stretch by seeking past deleted
// keys, and compacts it apart from the live keys.
TEST_F(StoreLevelsTest, SeeksSkipDeletedKeysAndRangesCompactAwayWhatIsDeleted) {
  Result<std::unique_ptr<Store>> opened = Store::Open(dir_, {.write_buffer_size = 64 << 10});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Store& store = **opened;
  auto key = [](std::string_view group, int i) {
    return std::string(group) + std::to_string(1000000 + i) + ":x";
  };
  const std::string value(1000, 'v');
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(store.Put(key("batch:b:es:", i), value).ok());
    ASSERT_TRUE(store.Put(key("http:a:webhook:", i), value).ok());
  }
  ASSERT_TRUE(store.CompactRange("", "").ok());
  const uint64_t full = TableFileBytes();
  std::vector<std::string> deleted;
  for (int i = 0; i < 900; ++i) {
    deleted.push_back(key("batch:b:es:", i));
    deleted.push_back(key("http:a:webhook:", i));
  }
  ASSERT_TRUE(store.DeleteBatch(deleted).ok());

  struct Case {
    std::string from;
    std::optional<std::string> first;
  };
  for (const Case& c : std::vector<Case>{{"", key("batch:b:es:", 900)},
                                         {key("batch:b:es:", 950), key("batch:b:es:", 950)},
                                         {"batch:b:es:\xff", key("http:a:webhook:", 900)},
                                         {"http:a:webhook:\xff", std::nullopt}}) {
    Result<std::optional<std::string>> first = store.FirstKeyFrom(c.from);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), c.first) << c.from;
  }

  // The deleted stretches leave the files; every live key stays.
  ASSERT_TRUE(store.CompactRange("", key("batch:b:es:", 900)).ok());
  ASSERT_TRUE(store.CompactRange("batch:b:es:\xff", key("http:a:webhook:", 900)).ok());
  EXPECT_LT(TableFileBytes(), full / 4);
  int live = 0;
  ASSERT_TRUE(store
                  .IteratePrefix("",
                                 [&](std::string_view, std::string_view) {
                                   ++live;
                                   return true;
                                 })
                  .ok());
  EXPECT_EQ(live, 200);
}

// A log small enough to live in LevelDB's memtable, written and drained
// before any compaction: LevelDB writes that memtable, deleted entries and
// their deletions together, to a table on level 2 that a range compaction
// does not rewrite. The store's compactions must still drop them, or a log at
// its cap stays there after delivery empties it.
TEST_F(StoreLevelsTest, EntriesDeletedWhileInTheMemtableLeaveTheFiles) {
  const struct {
    const char* name;
    int deleted;  // of the 260 entries, the oldest ones
    std::function<Status(Store&, const std::string& first_live)> compact;
  } cases[] = {
      {"all, the whole store", 260,
       [](Store& s, const std::string&) { return s.CompactRange("", ""); }},
      {"the oldest half, up to the first live key", 130,
       [](Store& s, const std::string& first_live) { return s.CompactRange("", first_live); }},
  };
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    const std::string dir = dir_ + "/" + std::to_string(&c - cases);
    // LevelDB's default memtable, as the log keeps under a cap of up to 4 MiB.
    Result<std::unique_ptr<Store>> opened = Store::Open(dir, {.write_buffer_size = 4 << 20});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Store& store = **opened;
    std::vector<std::string> keys;
    for (int i = 0; i < 260; ++i) {
      std::string value(1000, '\0');
      for (char& byte : value) byte = static_cast<char>(random());
      keys.push_back("http:r:webhook:" + std::to_string(1000000 + i) + ":x");
      ASSERT_TRUE(store.Put(keys.back(), value).ok());
    }
    ASSERT_TRUE(
        store.DeleteBatch(std::vector<std::string>(keys.begin(), keys.begin() + c.deleted)).ok());
    const std::string first_live = c.deleted < 260 ? keys[c.deleted] : "";
    ASSERT_TRUE(c.compact(store, first_live).ok()) << c.name;

    uint64_t tables = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".ldb") tables += entry.file_size();
    }
    // What is live, and a few hundred bytes of table framing.
    EXPECT_LT(tables, static_cast<uint64_t>(260 - c.deleted) * 1050 + 1000) << c.name;
    std::vector<std::string> live;
    ASSERT_TRUE(store
                    .IteratePrefix("",
                                   [&](std::string_view key, std::string_view) {
                                     live.emplace_back(key);
                                     return true;
                                   })
                    .ok());
    EXPECT_EQ(live, std::vector<std::string>(keys.begin() + c.deleted, keys.end())) << c.name;
    EXPECT_EQ(store.deletes(), static_cast<uint64_t>(c.deleted)) << c.name;
  }
}

}  // namespace
}  // namespace velkor::proxy::wal
