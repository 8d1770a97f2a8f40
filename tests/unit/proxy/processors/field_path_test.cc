/*
 * Table-driven tests of GetNestedField, SetNestedField and DeleteNestedField on dotted paths. The
 * paths are split on every '.', so empty segments address "" keys, and a key that itself contains
 * a dot cannot be reached. Numeric segments are plain object keys and never array indexes. Key
 * matching is case-sensitive.
 */
#include "proxy/processors/field_path.h"

#include <gtest/gtest.h>

#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::J;
using testing::Obj;

// A lookup returns nullptr as soon as an intermediate value is not an object, whether it is a
// string, null or an array. For example "." splits into two empty segments and finds 2 in
// {"":{"":2}}.
TEST(GetNestedFieldTest, Paths) {
  struct Case {
    const char* record;
    const char* path;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {R"({"a":1})", "a", "1"},
      {R"({"a":{"b":null}})", "a.b", "null"},
      {R"({"a":{"b":1}})", "a.c", nullptr},
      {R"({"a":"text"})", "a.b", nullptr},
      {R"({"a":null})", "a.b", nullptr},
      {R"({"items":[{"x":1}]})", "items.0", nullptr},
      {R"({"items":[{"x":1}]})", "items.0.x", nullptr},
      {R"({"":1})", "", "1"},
      {R"({"":{"":2}})", ".", "2"},
      {R"({"a":{"":{"b":3}}})", "a..b", "3"},
      {R"({"a":{"":4}})", "a.", "4"},
      {R"({"":{"a":5}})", ".a", "5"},
      {R"({"A":1})", "a", nullptr},
      {R"({"0":{"x":6}})", "0.x", "6"},
      {R"({"a.b":7})", "a.b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.path);
    const json::Object record = Obj(c.record);
    const json::Value* got = GetNestedField(record, c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, J(c.want));
    }
  }
}

// Set turns any non-object on the way, including arrays and null, into a fresh object, and
// overwrites the whole subtree at the last segment. For example ".x." splits into "", "x", "" and
// builds three nested levels.
TEST(SetNestedFieldTest, Paths) {
  struct Case {
    const char* record;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", "meta.env", R"({"meta":{"env":"v"}})"},
      {R"({"meta":"text"})", "meta.env", R"({"meta":{"env":"v"}})"},
      {R"({"meta":[1,2]})", "meta.env", R"({"meta":{"env":"v"}})"},
      {R"({"meta":null})", "meta.env", R"({"meta":{"env":"v"}})"},
      {R"({"items":[1,2]})", "items.0", R"({"items":{"0":"v"}})"},
      {R"({"a":{"b":1,"c":2}})", "a.b", R"({"a":{"b":"v","c":2}})"},
      {R"({"a":{"b":{"deep":1}}})", "a", R"({"a":"v"})"},
      {R"({})", "", R"({"":"v"})"},
      {R"({})", "a..b", R"({"a":{"":{"b":"v"}}})"},
      {R"({})", ".x.", R"({"":{"x":{"":"v"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.path);
    json::Object record = Obj(c.record);
    SetNestedField(record, c.path, json::Value("v"));
    EXPECT_EQ(record, Obj(c.want));
  }
}

// Delete does nothing when the path does not lead through objects all the way. For "x." it would
// look for key "" inside the number at x, so the record is unchanged.
TEST(DeleteNestedFieldTest, Paths) {
  struct Case {
    const char* record;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":{"b":1}})", "a.b", R"({"a":{}})"},
      {R"({"a":1,"b":2})", "a", R"({"b":2})"},
      {R"({"a":[{"b":1}]})", "a.b", R"({"a":[{"b":1}]})"},
      {R"({"a":"b"})", "a.b", R"({"a":"b"})"},
      {R"({"x":1})", "a.b", R"({"x":1})"},
      {R"({"x":1})", "x.", R"({"x":1})"},
      {R"({"":1,"a":2})", "", R"({"a":2})"},
      {R"({"a":{"":{"b":1,"c":2}}})", "a..b", R"({"a":{"":{"c":2}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.path);
    json::Object record = Obj(c.record);
    DeleteNestedField(record, c.path);
    EXPECT_EQ(record, Obj(c.want));
  }
}

}  // namespace
}  // namespace velkor::proxy::processors
