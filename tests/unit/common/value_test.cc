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

TEST(ValueTest, CopiesDeeplyAndComparesByContent) {
  Object inner;
  inner.Set("k", Array{1, "x", nullptr});
  Object outer;
  outer.Set("a", inner);
  outer.Set("b", true);
  const Value original(outer);
  Value copy = original;
  EXPECT_TRUE(copy == original);
  copy.AsObject()["a"].AsObject()["k"].AsArray()[1] = "y";
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(original.Get("a")->Get("k")->AsArray()[1].AsString(), "x");

  Object renamed = inner;
  renamed.Erase("k");
  renamed.Set("j", Array{1, "x", nullptr});
  EXPECT_FALSE(Value(renamed) == Value(inner));
  EXPECT_FALSE(Value(0.0) == Value(false));
}

TEST(ValueTest, AssignsFromItsOwnChild) {
  Object o;
  o.Set("x", "kept");
  Value v(o);
  v = std::move(v.AsObject()["x"]);
  EXPECT_EQ(v.AsString(), "kept");

  Value nested(Array{Array{1, 2}});
  nested = std::move(nested.AsArray()[0]);
  EXPECT_TRUE(nested == Value(Array{1, 2}));
  nested = nested.AsArray()[1];
  EXPECT_EQ(nested.AsNumber(), 2);
}

}  // namespace
}  // namespace velkor::json
