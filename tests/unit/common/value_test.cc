#include "common/value.h"

#include <gtest/gtest.h>

namespace velkor::json {
namespace {

TEST(ObjectTest, KeepsKeysSortedAndUnique) {
  Object o;
  o.Set("b", 1);
  o.Set("a", 2);
  o.Set("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.Find("b")->AsNumber(), 3);
  EXPECT_TRUE(o.Erase("a"));
  EXPECT_FALSE(o.Erase("a"));
}

TEST(ObjectTest, FinishKeepsLastDuplicate) {
  Object o;
  o.AppendUnsorted("z", 1);
  o.AppendUnsorted("a", 2);
  o.AppendUnsorted("z", 3);
  o.Finish();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.Find("z")->AsNumber(), 3);
}

}  // namespace
}  // namespace velkor::json
