// The heartbeat's small pieces: deployment type, host sampler,
// endpoint path, banner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "sync/deployment.h"
#include "sync/endpoint_path.h"
#include "sync/heartbeat.h"
#include "sync/routing_sync.h"
#include "sync/system_sampler.h"

namespace velkor::sync {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velkor-sync-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name) << content;
  }

 private:
  std::string path_;
};

TEST(DeploymentTest, KubernetesThenDockerThenBinary) {
  TempDir dir;
  std::string marker = dir.path() + "/.dockerenv";
  DeploymentProbe probe{"", marker};
  EXPECT_EQ(DetectDeploymentType(probe), "binary");
  dir.Write(".dockerenv", "");
  EXPECT_EQ(DetectDeploymentType(probe), "docker");
  probe.kubernetes_service_host = "10.0.0.1";
  EXPECT_EQ(DetectDeploymentType(probe), "kubernetes");
}

TEST(SystemSamplerTest, CpuSinceThePreviousSampleAndMemoryInUse) {
  TempDir proc;
  // user nice system idle iowait irq softirq steal guest guest_nice
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  proc.Write("meminfo", "MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:    250 kB\n");
  SystemSampler sampler(proc.path());
  // No time has passed since construction.
  EXPECT_EQ(sampler.CpuPercent(), 0);
  // +300 busy (user 200, system 100), +100 idle, +100 iowait: 300 of 500.
  proc.Write("stat", "cpu  300 0 200 800 200 0 0 0 90 0\n");
  EXPECT_DOUBLE_EQ(sampler.CpuPercent(), 60.0);
  EXPECT_DOUBLE_EQ(sampler.MemoryPercent(), 75.0);

  proc.Write("stat", "garbage");
  proc.Write("meminfo", "MemTotal: 1000 kB\n");
  EXPECT_EQ(sampler.CpuPercent(), 0);
  EXPECT_EQ(sampler.MemoryPercent(), 0);
  EXPECT_EQ(SystemSampler("/nonexistent").MemoryPercent(), 0);
}

TEST(SystemSamplerTest, RealProcGivesPercentages) {
  SystemSampler sampler;
  double cpu = sampler.CpuPercent();
  double mem = sampler.MemoryPercent();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 100);
  EXPECT_GT(mem, 0);
  EXPECT_LE(mem, 100);
}

TEST(EndpointPathTest, PathComponentOfUrlReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9000/ingest/v1?token=x#frag", "/ingest/v1"},
      {"https://hooks.example.com", ""},
      {"https://hooks.example.com/a%20b/c", "/a b/c"},
      {"http://[::1]:8080/x", "/x"},
      {"/relative/path?q=1", "/relative/path"},
      {"relative/path", "relative/path"},
      {"mailto:ops@example.com", ""},
      {"http://host:port/x", ""},
      {"http://host/%zz", ""},
      {"://missing-scheme/x", ""},
      {"a:b/c", ""},
      {"http://host/x\n", ""},
      {"", ""},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(EndpointPath(url), path) << url;
}

TEST(BannerTest, ExactLayoutAndShortenedKey) {
  config::Config config;
  config.agent_id = "0b6c1d2e-aaaa-4bbb-8ccc-123456789abc";
  config.agent_api_key = "sk_live_0123456789abcdWXYZ";
  config.heartbeat_interval_sec = 15;
  EXPECT_EQ(FormatBanner(config, "edge-1", "prod", "docker"),
            "\n"
            "--------- VELKOR Agent Configuration ---------\n"
            "Agent ID:      0b6c1d2e-aaaa-4bbb-8ccc-123456789abc\n"
            "Agent Key:     ...WXYZ\n"
            "Name:          edge-1\n"
            "Environment:   prod\n"
            "Sync Interval: 15s\n"
            "Deployment:    docker\n"
            "----------------------------------------------\n");
  EXPECT_EQ(ShortenApiKey("0123456789abcdef"), "...cdef");  // 16 bytes
  EXPECT_EQ(ShortenApiKey("0123456789abcde"), "...");       // 15 bytes
  EXPECT_EQ(ShortenApiKey(""), "...");
}

}  // namespace
}  // namespace velkor::sync
