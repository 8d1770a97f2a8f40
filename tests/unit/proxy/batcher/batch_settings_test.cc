/*
 * Checks how batch sink settings turn into thresholds, object names and object paths. Decimal
 * strings are scaled to MiB and to seconds, with fixed fallbacks, and path templates are filled
 * with time fields from one fixed instant.
 */
#include "proxy/batcher/batch_settings.h"

#include <gtest/gtest.h>

namespace velkor::proxy::batcher {
namespace {

constexpr int64_t kMarch14 = 1741944413'000'000'000;  // 2025-03-14 09:26:53 UTC
constexpr int64_t kMiB = 1048576;

// One value feeds both batchSize and batchTime, so each row shows that both parse alike: "10"
// becomes 10 MiB and 10 s, anything other than a plain decimal string of at least one falls back
// to 5 MiB and 60 s, and INT64_MAX saturates when scaled.
TEST(BatchSettingsTest, ThresholdsComeOnlyFromDecimalStringsOfAtLeastOne) {
  struct Case {
    json::Value value;
    int64_t size, time;
  };
  const int64_t kDefaultSize = 5 * kMiB, kDefaultTime = 60'000'000'000;
  for (const auto& c : std::vector<Case>{
           {"10", 10 * kMiB, 10'000'000'000},
           {"+2", 2 * kMiB, 2'000'000'000},
           {"1", kMiB, 1'000'000'000},
           {10, kDefaultSize, kDefaultTime},  // a JSON number counts as missing
           {"0", kDefaultSize, kDefaultTime},
           {"-5", kDefaultSize, kDefaultTime},
           {"1.5", kDefaultSize, kDefaultTime},
           {" 3", kDefaultSize, kDefaultTime},
           {"3 ", kDefaultSize, kDefaultTime},
           {"", kDefaultSize, kDefaultTime},
           {"99999999999999999999", kDefaultSize, kDefaultTime},  // not an int64
           {"9223372036854775807", INT64_MAX, INT64_MAX},         // saturates
           {nullptr, kDefaultSize, kDefaultTime},
       }) {
    json::Object config;
    config.Set("batchSize", c.value);
    config.Set("batchTime", c.value);
    EXPECT_EQ(BatchSizeBytes(config), c.size)
        << (c.value.IsString() ? c.value.AsString() : "non-string");
    EXPECT_EQ(BatchTimeNanos(config), c.time);
  }
  EXPECT_EQ(BatchSizeBytes(json::Object()), kDefaultSize);
  EXPECT_EQ(BatchTimeNanos(json::Object()), kDefaultTime);
}

TEST(BatchSettingsTest, ObjectNameCarriesUtcTimeSuffixAndExtension) {
  EXPECT_EQ(ObjectName(kMarch14, "3f9a1c2e", "json"), "velkor-20250314-092653-3f9a1c2e.json");
  // Only a lowercase "json" parser gives .json; any other parser, the empty string included, gives
  // .txt.
  EXPECT_EQ(ObjectName(kMarch14, "3f9a1c2e", "JSON"), "velkor-20250314-092653-3f9a1c2e.txt");
  EXPECT_EQ(ObjectName(kMarch14, "3f9a1c2e", "logfmt"), "velkor-20250314-092653-3f9a1c2e.txt");
  EXPECT_EQ(ObjectName(0, "00000000", ""), "velkor-19700101-000000-00000000.txt");
}

TEST(BatchSettingsTest, PathTemplates) {
  const std::string name = "velkor-20250314-092653-3f9a1c2e.json";
  // YYYY, MM, DD and HH are replaced left to right wherever they occur, and a non-empty template
  // gets a '/' before the name unless it already ends with one.
  for (const auto& [tmpl, path] : std::vector<std::pair<std::string, std::string>>{
           {"", name},
           {"logs/YYYY/MM/DD/HH/", "logs/2025/03/14/09/" + name},
           {"SUMMARY/YYYY", "SU03ARY/2025/" + name},  // "MM" is replaced wherever it stands
           {"a//", "a//" + name},                     // only one trailing "/" goes
           {"/", "/" + name},
           {"YYYYY-MMM", "2025Y-03M/" + name},
           {"HHHH/DDD", "0909/14D/" + name},
       }) {
    EXPECT_EQ(ObjectPath(tmpl, kMarch14, name), path) << tmpl;
  }
}

}  // namespace
}  // namespace velkor::proxy::batcher
