/*
 * Checks the key helpers of the write-ahead log. MakeKey builds colon-separated
 * mode:route:type:timestamp:suffix keys, and SplitKey breaks a key at every colon. KeyGroup keeps
 * the first three fields, and ParseKeyTimestamp reads a timestamp field back.
 */
#include "proxy/wal/wal_key.h"

#include <gtest/gtest.h>

namespace velkor::proxy::wal {
namespace {

TEST(WalKeyTest, ModeFollowsExactDestinationType) {
  struct Case {
    const char* dest_type;
    const char* key;
  };
  // Only the exact lowercase strings webhook and http_upstream give the http mode. Case variants,
  // a bare http, other types and the empty type all give batch.
  const Case cases[] = {
      {"webhook", "http:r1:webhook:1700000000000000000:0a1b2c3d"},
      {"http_upstream", "http:r1:http_upstream:1700000000000000000:0a1b2c3d"},
      {"Webhook", "batch:r1:Webhook:1700000000000000000:0a1b2c3d"},
      {"HTTP_UPSTREAM", "batch:r1:HTTP_UPSTREAM:1700000000000000000:0a1b2c3d"},
      {"http", "batch:r1:http:1700000000000000000:0a1b2c3d"},
      {"aws_s3", "batch:r1:aws_s3:1700000000000000000:0a1b2c3d"},
      {"", "batch:r1::1700000000000000000:0a1b2c3d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeKey("r1", c.dest_type, 1'700'000'000'000'000'000, "0a1b2c3d"), c.key)
        << c.dest_type;
  }
  // The timestamp is written in plain decimal with no padding, and with a minus sign when it is
  // negative.
  EXPECT_EQ(MakeKey("r", "aws_s3", 5, "x"), "batch:r:aws_s3:5:x");
  EXPECT_EQ(MakeKey("r", "aws_s3", -5, "x"), "batch:r:aws_s3:-5:x");
}

TEST(WalKeyTest, SplitKeepsEmptyParts) {
  // Splitting happens at every colon. A route id that holds a colon therefore shifts the later
  // fields, and an empty field is kept, whether it lies between two colons or after a trailing
  // colon.
  EXPECT_EQ(SplitKey("http:a:b:1:x").size(), 5u);
  EXPECT_EQ(SplitKey("http:a:b:c:1:x").size(), 6u);  // route id with a colon
  EXPECT_EQ(SplitKey("batch:r1::1:x")[2], "");
  EXPECT_EQ(SplitKey("nocolon").size(), 1u);
  EXPECT_EQ(SplitKey("a:").size(), 2u);
}

TEST(WalKeyTest, GroupIsModeRouteAndType) {
  // The group is the first three fields plus the colon after the third, so every key of one mode,
  // route and type shares it as a prefix.
  EXPECT_EQ(KeyGroup("http:r1:webhook:17:ab"), "http:r1:webhook:");
  EXPECT_EQ(KeyGroup("batch:r1::17:ab"), "batch:r1::");
  EXPECT_EQ(KeyGroup("http:r1:webhook:"), "http:r1:webhook:");
  EXPECT_EQ(KeyGroup("http:r1"), "http:r1");  // fewer fields: the whole key
}

TEST(WalKeyTest, TimestampParsesDecimalOrZero) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // Only a whole decimal string with at most one leading sign parses. Anything else reads as 0:
  // leading spaces, a hex prefix, trailing text, a doubled sign or a value beyond int64.
  const Case cases[] = {
      {"1700000000000000000", 1'700'000'000'000'000'000},
      {"0042", 42},
      {"-7", -7},
      {"+7", 7},
      {"+-7", 0},
      {"", 0},
      {"12x", 0},
      {"0x10", 0},
      {" 1", 0},
      {"99999999999999999999", 0},  // out of range
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKeyTimestamp(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace velkor::proxy::wal
