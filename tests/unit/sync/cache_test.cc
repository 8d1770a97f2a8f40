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
    t.account_status = "active";
    t.agent_status = "active";
    proxy::Route r;
    r.id = "p1";
    r.matchers.path_prefix = "/logs";
    r.auth_token = "bearer-secret";
    r.rate_limit_req_sec = 100;
    r.limiter = std::make_shared<TokenBucket>(100, 10);
    r.sink_type = "http_upstream";
    json::Object sink;
    sink.Set("endpointUrl", "http://127.0.0.1:9/x");
    r.sink_config = sink;
    t.routes = std::vector<proxy::Route>{r};
    t.last_sync.is_zero = false;
    t.last_sync.unix_nanos = 1'700'000'000'123'456'789;
    t.active_taps = std::vector<std::string>{"p1"};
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
  cache_.Write(table, "key-A");
  EXPECT_TRUE(logs_.empty());

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(cache_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = FileBytes();
  EXPECT_EQ(first.size(), proxy::ToJson(table).size() + 28);
  EXPECT_EQ(first.find("bearer-secret"), std::string::npos);

  auto back = cache_.Read("key-A");
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->agent_status, "active");
  ASSERT_TRUE(back->routes);
  EXPECT_EQ(back->routes->front().auth_token, "bearer-secret");
  EXPECT_EQ(back->routes->front().rate_limit_req_sec, 100);
  EXPECT_FALSE(back->routes->front().limiter);
  EXPECT_EQ(back->last_sync.unix_nanos, table.last_sync.unix_nanos);
  EXPECT_EQ(back->active_taps, table.active_taps);

  // A rewrite uses a fresh nonce and leaves no temporary file behind.
  cache_.Write(table, "key-A");
  EXPECT_NE(FileBytes(), first);
  EXPECT_TRUE(cache_.Read("key-A").ok());
  int entries = 0;
  DIR* d = ::opendir((dir_ + "/config").c_str());
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.' || e->d_name[1] == 'l';
  ::closedir(d);
  EXPECT_EQ(entries, 1);
}

TEST_F(CacheTest, RefusesWrongKeyChangedBytesAndShortFiles) {
  EXPECT_FALSE(cache_.Read("key-A").ok());  // no file yet
  cache_.Write(SampleTable(), "key-A");
  std::string good = FileBytes();
  auto wrong = cache_.Read("key-B");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "cipher: message authentication failed");

  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, good.size() / 2, good.size() - 1}) {
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x80);
    WriteBytes(changed);
    auto r = cache_.Read("key-A");
    ASSERT_FALSE(r.ok()) << at;
    EXPECT_EQ(r.error().message, "cipher: message authentication failed");
  }
  WriteBytes(good.substr(0, 11));
  EXPECT_EQ(cache_.Read("key-A").error().message, "ciphertext too short");
  WriteBytes(good.substr(0, 27));
  EXPECT_EQ(cache_.Read("key-A").error().message, "cipher: message authentication failed");
}

TEST_F(CacheTest, WriteFailureIsLogged) {
  std::ofstream(dir_ + "/not-a-dir") << "x";
  RoutingCache blocked(dir_ + "/not-a-dir");
  blocked.Write(SampleTable(), "key-A");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].rfind("[Heartbeat] Error writing cache file: ", 0), 0u) << logs_[0];
}

}  // namespace
}  // namespace velkor::sync
