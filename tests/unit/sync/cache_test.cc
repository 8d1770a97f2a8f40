#include "sync/cache.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/files.h"
#include "common/log.h"

namespace velkor::sync {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    SetLogCaptureForTesting([this](std::string_view m) { logs_.emplace_back(m); });
  }
  ~CacheTest() override {
    SetLogCaptureForTesting(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string FileBytes() const { return ReadWholeFile(cache_.path()).value(); }
  void WriteBytes(const std::string& bytes) const {
    std::ofstream(cache_.path(), std::ios::binary | std::ios::trunc) << bytes;
  }

  static proxy::RoutingTable SampleTable() {
    proxy::RoutingTable t;
    t.AccountStatus = "active";
    t.AgentStatus = "active";
    proxy::Route r;
    r.ID = "p1";
    r.matchers.PathPrefix = "/logs";
    r.AuthToken = "bearer-secret";
    r.RateLimitReqSec = 100;
    r.Limiter = std::make_shared<TokenBucket>(100, 10);
    r.SinkType = "http_upstream";
    json::Object sink;
    sink.Set("endpointUrl", "http://127.0.0.1:9/x");
    r.SinkConfig = sink;
    t.Routes = std::vector<proxy::Route>{r};
    t.LastSync.is_zero = false;
    t.LastSync.unix_nanos = 1'700'000'000'123'456'789;
    t.ActiveTaps = std::vector<std::string>{"p1"};
    return t;
  }

  static std::string MakeTempDir() {
    char tmpl[] = "/tmp/velkor-cache-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  std::string dir_ = MakeTempDir();
  RoutingCache cache_{dir_ + "/config"};
  std::vector<std::string> logs_;
};

TEST_F(CacheTest, RoundTripLayoutAndPermissions) {
  proxy::RoutingTable table = SampleTable();
  cache_.writeCache(table, "key-A");
  EXPECT_TRUE(logs_.empty());

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(cache_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = FileBytes();
  EXPECT_EQ(first.size(), proxy::ToJson(table).size() + 28);
  EXPECT_EQ(first.find("bearer-secret"), std::string::npos);

  auto back = cache_.readCache("key-A");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->AgentStatus, "active");
  ASSERT_TRUE(back->Routes);
  EXPECT_EQ(back->Routes->front().AuthToken, "bearer-secret");
  EXPECT_EQ(back->Routes->front().RateLimitReqSec, 100);
  EXPECT_FALSE(back->Routes->front().Limiter);
  EXPECT_EQ(back->LastSync.unix_nanos, table.LastSync.unix_nanos);
  EXPECT_EQ(back->ActiveTaps, table.ActiveTaps);

  // A rewrite uses a fresh nonce and leaves no temporary file behind.
  cache_.writeCache(table, "key-A");
  EXPECT_NE(FileBytes(), first);
  EXPECT_TRUE(cache_.readCache("key-A").ok());
  int entries = 0;
  DIR* d = ::opendir((dir_ + "/config").c_str());
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.' || e->d_name[1] == 'l';
  ::closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST_F(CacheTest, RefusesWrongKeyChangedBytesAndShortFiles) {
  EXPECT_FALSE(cache_.readCache("key-A").ok());  // no file yet
  cache_.writeCache(SampleTable(), "key-A");
  std::string good = FileBytes();
  auto wrong = cache_.readCache("key-B");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "cipher: message authentication failed");

  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, good.size() / 2, good.size() - 1}) {
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x80);
    WriteBytes(changed);
    auto r = cache_.readCache("key-A");
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().message, "cipher: message authentication failed");
  }
  WriteBytes(good.substr(0, 11));
  EXPECT_EQ(cache_.readCache("key-A").error().message, "ciphertext too short");
  WriteBytes(good.substr(0, 27));
  EXPECT_EQ(cache_.readCache("key-A").error().message, "cipher: message authentication failed");
}

TEST_F(CacheTest, WriteFailureIsLogged) {
  std::ofstream(dir_ + "/not-a-dir") << "x";
  RoutingCache blocked(dir_ + "/not-a-dir");
  blocked.writeCache(SampleTable(), "key-A");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].rfind("[Heartbeat] Error writing cache file: ", 0), 0u) << logs_[0];
}

}  // namespace
}  // namespace velkor::sync
