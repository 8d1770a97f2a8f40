/*
 * Exercises the JSON value model. Object keeps its keys sorted and unique: Set replaces an
 * existing key, while AppendUnsorted followed by Finish keeps the last duplicate. Value copies
 * deeply and compares by content and type. It also survives assignment from its own child, and it
 * offers lenient string lookups and type words.
 */
#include "common/value.h"

#include <gtest/gtest.h>

namespace velkor::json {
namespace {

TEST(ObjectTest, KeepsKeysSortedAndUnique) {
  Object o;
  o.Set("b", 1);
  o.Set("a", 2);
  // Setting an existing key replaces its value rather than adding a second entry, so the size
  // stays 2.
  o.Set("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.Find("b")->AsNumber(), 3);
  EXPECT_TRUE(o.Erase("a"));
  // Erase reports whether the key was present, so a second erase of "a" gives false.
  EXPECT_FALSE(o.Erase("a"));
}

TEST(ObjectTest, FinishKeepsLastDuplicate) {
  Object o;
  o.AppendUnsorted("z", 1);
  o.AppendUnsorted("a", 2);
  o.AppendUnsorted("z", 3);
  // Finish sorts the appended entries and keeps 3, the last value given for "z".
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
  // Changing a nested element of the copy must leave the original untouched; this would fail if
  // the copy shared nested storage.
  copy.AsObject()["a"].AsObject()["k"].AsArray()[1] = "y";
  EXPECT_FALSE(copy == original);
  EXPECT_EQ(original.Get("a")->Get("k")->AsArray()[1].AsString(), "x");

  Object renamed = inner;
  renamed.Erase("k");
  renamed.Set("j", Array{1, "x", nullptr});
  // Equal contents under a different key are unequal, and a number and a boolean differ by type
  // even when both are zero-like.
  EXPECT_FALSE(Value(renamed) == Value(inner));
  EXPECT_FALSE(Value(0.0) == Value(false));
}

TEST(ValueTest, AssignsFromItsOwnChild) {
  Object o;
  o.Set("x", "kept");
  Value v(o);
  // The source lives inside v, so the assignment must keep hold of it before v's old contents are
  // released.
  v = std::move(v.AsObject()["x"]);
  EXPECT_EQ(v.AsString(), "kept");

  Value nested(Array{Array{1, 2}});
  nested = std::move(nested.AsArray()[0]);
  EXPECT_TRUE(nested == Value(Array{1, 2}));
  // A copy, not a move, from its own child: the element 2 must be read before nested is
  // overwritten.
  nested = nested.AsArray()[1];
  EXPECT_EQ(nested.AsNumber(), 2);
}

TEST(ValueTest, StringMembersToleratePresenceAndType) {
  Object o;
  o.Set("s", "text");
  o.Set("empty", "");
  o.Set("n", 1);
  o.Set("null", nullptr);
  const Value v(o);
  struct Case {
    std::string_view key;
    const char* want;  // nullptr: no string
  };
  const Case cases[] = {
      {"s", "text"}, {"empty", ""}, {"n", nullptr}, {"null", nullptr}, {"absent", nullptr}};
  for (const Case& c : cases) {
    const std::string* got = o.GetString(c.key);
    ASSERT_EQ(got != nullptr, c.want != nullptr) << c.key;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.key;
    }
    const std::string* through_value = v.GetString(c.key);
    ASSERT_EQ(through_value != nullptr, got != nullptr) << c.key;
    if (got) {
      EXPECT_EQ(*through_value, *got) << c.key;
    }
    // StringOrEmpty turns every no-string case (wrong type, null, absent) into "", the same as a
    // stored empty string.
    EXPECT_EQ(o.StringOrEmpty(c.key), c.want ? c.want : "") << c.key;
    EXPECT_EQ(v.StringOrEmpty(c.key), c.want ? c.want : "") << c.key;
  }
  // A value that is not an object has no members.
  EXPECT_EQ(Value("s").GetString("s"), nullptr);
  EXPECT_EQ(Value(Array{}).StringOrEmpty("s"), "");
}

TEST(ValueTest, TypeWordsNameEveryKind) {
  struct Case {
    Value v;
    const char* phrase;
    const char* name;
  };
  // TypePhrase gives an article-led phrase for messages and TypeName a bare word; both are checked
  // for each of the six kinds.
  const Case cases[] = {
      {Value(), "null", "null"},
      {Value(true), "a boolean", "bool"},
      {Value(1.5), "a number", "number"},
      {Value("x"), "a string", "string"},
      {Value(Array{}), "an array", "array"},
      {Value(Object{}), "an object", "object"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(TypePhrase(c.v), c.phrase);
    EXPECT_STREQ(TypeName(c.v), c.name);
  }
}

}  // namespace
}  // namespace velkor::json
