// The store mends damage that would otherwise wedge the agent: a corrupt
// store is repaired once at open, and a store that refuses every write after
// a failed compaction (a full disk) is reopened once writes can succeed.
#include <gtest/gtest.h>
#include <leveldb/env.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "proxy/wal/store.h"
#include "support/http_sink.h"
#include "support/log_capture.h"

namespace velkor::proxy::wal {
namespace {

namespace fs = std::filesystem;

// mkdtemp swaps the trailing XXXXXX for a unique suffix and creates the directory; the store goes
// in a subdirectory of it, so a test can put something else at the store's path.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/velkor-store-mend-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Truncates and writes the bytes unchanged, so a leading control byte such as "\x07" reaches the
// disk as given.
void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns the first MANIFEST- file that directory iteration yields, or an empty name if there is
// none; the "garbage manifest" damage depends on Fill having left one behind.
std::string ManifestName(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.starts_with("MANIFEST-")) return name;
  }
  return {};
}

// Each test gets its own root, removed whole when the test ends; dir_ inside it does not exist
// beforehand, so Store::Open must create it.
class StoreMendTest : public ::testing::Test {
 protected:
  ~StoreMendTest() override { fs::remove_all(root_); }

  // A store holding `count` entries, closed again. Small write buffers leave
  // some of them in table files and the rest in LevelDB's log.
  void Fill(int count) {
    // With an 8 KiB buffer and entries of over 200 bytes, the memtable is written out every few
    // dozen entries.
    Result<std::unique_ptr<Store>> store = Store::Open(dir_, {.write_buffer_size = 8 << 10});
    ASSERT_TRUE(store.ok()) << store.error().message;
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE((*store)->Put(Key(i), std::string(200, 'v')).ok());
    }
  }
  // The offset of 1000000 gives every index up to 8999999 seven digits, so the keys sort in the
  // same order as their numbers, which ExpectAll relies on.
  static std::string Key(int i) { return "http:r:webhook:" + std::to_string(1000000 + i) + ":x"; }

  // A missing, extra or reordered entry shows up as a key mismatch inside the callback or as a
  // wrong final count.
  void ExpectAll(Store& store, int count) {
    int seen = 0;
    ASSERT_TRUE(store
                    .IteratePrefix("http:",
                                   [&](std::string_view key, std::string_view value) {
                                     EXPECT_EQ(key, Key(seen));
                                     EXPECT_EQ(value.size(), 200u);
                                     ++seen;
                                     return true;
                                   })
                    .ok());
    EXPECT_EQ(seen, count);
  }

  std::string root_ = MakeTempDir();
  std::string dir_ = root_ + "/velkor_wal";
};

TEST_F(StoreMendTest, DamagedStoresAreRepairedOnceAndKeepTheirEntries) {
  struct Damage {
    const char* name;
    std::function<void(const std::string& dir)> apply;
  };
  const Damage damages[] = {
      {"garbage CURRENT", [](const std::string& dir) { WriteFile(dir + "/CURRENT", "\x07junk"); }},
      {"CURRENT naming a missing manifest",
       [](const std::string& dir) { WriteFile(dir + "/CURRENT", "MANIFEST-999999\n"); }},
      {"CURRENT deleted", [](const std::string& dir) { fs::remove(dir + "/CURRENT"); }},
      {"garbage manifest",
       [](const std::string& dir) {
         WriteFile(dir + "/" + ManifestName(dir), std::string(64, 'z'));
       }},
  };
  // Each damage starts from a new store of 300 entries. The open must log both the damage and the
  // repair, keep every entry and accept a new write.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Clearing the directory keeps a store repaired in one case from carrying into the next.
    fs::remove_all(dir_);
    Fill(300);
    damage.apply(dir_);
    testing::LogCapture logs;
    Result<std::unique_ptr<Store>> store = Store::Open(dir_);
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_TRUE(logs.Contains("[WAL] LevelDB at " + dir_ + " is damaged"));
    EXPECT_TRUE(logs.Contains("[WAL] Repaired LevelDB at " + dir_));
    ExpectAll(**store, 300);
    EXPECT_TRUE((*store)->Put(Key(300), std::string(200, 'v')).ok());
  }
}

// Fill opens the store a second time, and a third open follows. All of them run under one capture,
// and any logged line fails the test.
TEST_F(StoreMendTest, SoundAndNewStoresOpenWithoutRepair) {
  testing::LogCapture logs;
  ASSERT_TRUE(Store::Open(dir_).ok());  // new
  Fill(50);
  Result<std::unique_ptr<Store>> store = Store::Open(dir_);
  ASSERT_TRUE(store.ok());
  ExpectAll(**store, 50);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(StoreMendTest, AStoreThatCannotBeRepairedIsAnError) {
  // Only the root exists, and a regular file sits at the store's path, which repair cannot turn
  // into a directory.
  fs::create_directories(root_);
  WriteFile(dir_, "a file where the store's directory should be");
  testing::LogCapture logs;
  Result<std::unique_ptr<Store>> store = Store::Open(dir_);
  EXPECT_FALSE(store.ok());
  EXPECT_FALSE(logs.Contains("Repaired"));
}

// Table files (compaction output) fail while `full` is set, as on a full disk;
// LevelDB then refuses every later write, also after space returns.
class FullDiskEnv : public leveldb::EnvWrapper {
 public:
  // Every call except NewWritableFile passes through to the default environment unchanged.
  FullDiskEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
  // Read on every Append and Sync, so the test thread can flip it while LevelDB's background
  // thread is writing tables.
  std::atomic<bool> full{false};
  // Cleared by the first .log write that reads it, so exactly one log write fails for each time it
  // is set.
  std::atomic<bool> fail_log_once{false};

  // Only files that were created are wrapped. The wrapper owns the real file through base_, so
  // deleting the wrapper deletes it too.
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
    leveldb::Status s = target()->NewWritableFile(name, file);
    if (s.ok()) *file = new File(*this, name, *file);
    return s;
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(FullDiskEnv& env, std::string name, leveldb::WritableFile* base)
        : env_(env), name_(std::move(name)), base_(base) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (Failing()) return leveldb::Status::IOError(name_, "No space left on device");
      return base_->Append(data);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override {
      if (Failing()) return leveldb::Status::IOError(name_, "No space left on device");
      return base_->Sync();
    }

   private:
    bool Failing() {
      if (name_.ends_with(".ldb")) return env_.full.load();
      // The && keeps writes to other files from using up the one-off log failure; a manifest write
      // never fails here.
      return name_.ends_with(".log") && env_.fail_log_once.exchange(false);
    }
    FullDiskEnv& env_;
    std::string name_;
    std::unique_ptr<leveldb::WritableFile> base_;
  };
};

TEST_F(StoreMendTest, AStoreWedgedByAFullDiskIsReopenedOnceSpaceReturns) {
  FullDiskEnv env;
  testing::LogCapture logs;
  Result<std::unique_ptr<Store>> opened = Store::Open(
      dir_,
      {.env = &env, .write_buffer_size = 16 << 10, .mend_interval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(opened.ok());
  Store& store = **opened;

  // Table writes now fail, so the first memtable flush fails. The loop stops at the first Put that
  // returns an error.
  env.full = true;
  int stored = 0;
  for (; stored < 5000; ++stored) {
    if (!store.Put(Key(stored), std::string(200, 'v')).ok()) break;
  }
  ASSERT_LT(stored, 5000) << "the failing compaction never surfaced";
  // The mender tries a reopen while the disk is still full.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return logs.Contains("[WAL] Writes to LevelDB at " + dir_ + " keep failing; reopening it");
  }));
  EXPECT_FALSE(store.Put(Key(stored), std::string(200, 'v')).ok())
      << "still full: writes must fail";

  // The mender's next reopen can now succeed; Put is retried every 10 ms for up to 10 s.
  env.full = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!store.Put(Key(stored), std::string(200, 'v')).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes never resumed";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The entries written before the failure survive the reopen, along with Key(stored), which only
  // went in after writes resumed.
  ExpectAll(store, stored + 1);
  EXPECT_TRUE(logs.Contains("[WAL] Writes to LevelDB at " + dir_ + " keep failing; reopening it"));
  EXPECT_TRUE(logs.Contains("[WAL] Reopened LevelDB at " + dir_));
}

TEST_F(StoreMendTest, AOneOffWriteFailureDoesNotReopen) {
  FullDiskEnv env;
  testing::LogCapture logs;
  Result<std::unique_ptr<Store>> opened =
      Store::Open(dir_, {.env = &env, .mend_interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(opened.ok());
  // The next log write fails once, and later ones go through.
  env.fail_log_once = true;
  EXPECT_FALSE((*opened)->Put(Key(0), "lost").ok());
  // Ten mend intervals in which no reopen may come.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE((*opened)->Put(Key(1), "kept").ok());
  EXPECT_FALSE(logs.Contains("reopening"));
}

TEST_F(StoreMendTest, ClosedStoresStayClosed) {
  FullDiskEnv env;
  Result<std::unique_ptr<Store>> opened = Store::Open(
      dir_,
      {.env = &env, .write_buffer_size = 16 << 10, .mend_interval = std::chrono::milliseconds(10)});
  ASSERT_TRUE(opened.ok());
  env.full = true;
  // Writes until the failed flush surfaces, which makes the mender want to reopen the store.
  for (int i = 0; i < 5000 && (*opened)->Put(Key(i), std::string(200, 'v')).ok(); ++i) {
  }
  (*opened)->Close();
  env.full = false;
  // Ten mend intervals in which a mender still running would reopen the store.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Status after = (*opened)->Put(Key(0), "x");
  ASSERT_FALSE(after.ok());
  // The exact message shows that the Put reached a closed store, not a store that was reopened and
  // still failing.
  EXPECT_EQ(after.message(), "leveldb: closed");
}

}  // namespace
}  // namespace velkor::proxy::wal
