/*
 * Checks the shape of generated identifiers: the full version-4 form, and eight-hex-digit prefixes
 * that must not repeat.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velkor {
namespace {

TEST(UuidTest, CanonicalVersion4Form) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(NewUuidV4(), shape));
}

TEST(UuidTest, PrefixesAreFreshHexAcrossBufferRefills) {
  const std::regex shape("[0-9a-f]{8}");
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {  // several refills of the per-thread buffer
    char prefix[8];
    NewUuidV4Prefix(prefix);
    std::string text(prefix, sizeof prefix);
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    seen.insert(text);
  }
  // A prefix repeated after a buffer refill would leave the set smaller than 300.
  EXPECT_EQ(seen.size(), 300u);
}

}  // namespace
}  // namespace velkor
