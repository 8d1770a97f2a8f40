/*
 * Table-driven tests of ApplyFieldMutator. It reads an "actions" array from the config and applies
 * add, mask, rename and delete steps to a JSON record in order, addressing fields by dotted paths.
 * Each case puts its actions text under "actions" and compares the mutated record with the
 * expected one. Further tests cover a config with no actions and check that an added value is a
 * copy of the config's value.
 */
#include "proxy/processors/field_mutator.h"

#include <gtest/gtest.h>

#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::J;
using testing::Obj;

TEST(FieldMutatorTest, Actions) {
  struct Case {
    const char* name;
    const char* record;
    const char* actions;  // the "actions" value
    const char* want;
  };
  // Mask replaces any value, including null and objects, with "********", and never creates a
  // missing path. An add through an array or a string replaces it with an object. The two
  // self-renaming cases match writing the target first and then deleting the source. "a" to "a.b"
  // writes a.b inside a and then deletes a, leaving {}. "a.b" to "a" overwrites a with
  // {"b":1,"c":2} and then deletes a.b, leaving {"c":2}. A bad action is skipped without stopping
  // the later ones. This covers a wrongly cased action_type, a missing or empty target_field, a
  // non-string type and non-object entries. An "actions" value that is not an array does nothing.
  const Case cases[] = {
      {"add creates intermediate objects", R"({"a":1})",
       R"([{"action_type":"add","target_field":"meta.env","new_value":"prod"}])",
       R"({"a":1,"meta":{"env":"prod"}})"},
      {"add replaces a non-object on the way", R"({"meta":"text"})",
       R"([{"action_type":"add","target_field":"meta.env","new_value":"prod"}])",
       R"({"meta":{"env":"prod"}})"},
      {"add overwrites", R"({"a":1})",
       R"([{"action_type":"add","target_field":"a","new_value":{"x":[1,2]}}])",
       R"({"a":{"x":[1,2]}})"},
      {"add without new_value stores null", R"({})",
       R"([{"action_type":"add","target_field":"a"}])", R"({"a":null})"},
      {"mask a number", R"({"n":5})", R"([{"action_type":"mask","target_field":"n"}])",
       R"({"n":"********"})"},
      {"mask null and an object", R"({"n":null,"o":{"k":1}})",
       R"([{"action_type":"mask","target_field":"n"},{"action_type":"mask","target_field":"o"}])",
       R"({"n":"********","o":"********"})"},
      {"mask a missing field adds nothing", R"({"a":1})",
       R"([{"action_type":"mask","target_field":"b.c"}])", R"({"a":1})"},
      {"rename a missing field changes nothing", R"({"b":2})",
       R"([{"action_type":"rename","target_field":"a","new_value":"b"}])", R"({"b":2})"},
      {"rename moves to the top level", R"({"user":{"name":"x"}})",
       R"([{"action_type":"rename","target_field":"user.name","new_value":"name"}])",
       R"({"name":"x","user":{}})"},
      {"rename into a child of itself", R"({"a":{"k":1}})",
       R"([{"action_type":"rename","target_field":"a","new_value":"a.b"}])", R"({})"},
      {"rename onto its parent", R"({"a":{"b":{"b":1,"c":2}}})",
       R"([{"action_type":"rename","target_field":"a.b","new_value":"a"}])", R"({"a":{"c":2}})"},
      {"rename needs a non-empty string", R"({"a":1})",
       R"([{"action_type":"rename","target_field":"a","new_value":""},
           {"action_type":"rename","target_field":"a","new_value":7},
           {"action_type":"rename","target_field":"a"}])",
       R"({"a":1})"},
      {"delete through an array or string does nothing", R"({"a":[{"b":1}],"s":"b"})",
       R"([{"action_type":"delete","target_field":"a.b"},
           {"action_type":"delete","target_field":"s.b"},
           {"action_type":"delete","target_field":"x.b"}])",
       R"({"a":[{"b":1}],"s":"b"})"},
      {"delete", R"({"a":{"b":1,"c":2}})", R"([{"action_type":"delete","target_field":"a.b"}])",
       R"({"a":{"c":2}})"},
      {"set through an array replaces it", R"({"items":[1]})",
       R"([{"action_type":"add","target_field":"items.0","new_value":1}])", R"({"items":{"0":1}})"},
      {"malformed actions are skipped one by one", R"({"a":1})",
       R"([{"action_type":"Add","target_field":"x","new_value":1},
           {"action_type":"add","new_value":1},
           {"action_type":"add","target_field":"","new_value":1},
           {"action_type":5,"target_field":"x"},
           "add", 3, null,
           {"action_type":"add","target_field":"ok","new_value":true}])",
       R"({"a":1,"ok":true})"},
      {"actions see earlier changes", R"({"a":1})",
       R"([{"action_type":"rename","target_field":"a","new_value":"b"},
           {"action_type":"mask","target_field":"b"}])",
       R"({"b":"********"})"},
      {"empty actions", R"({"a":1})", R"([])", R"({"a":1})"},
      {"actions given as an object", R"({"a":1})", R"({"action_type":"delete","target_field":"a"})",
       R"({"a":1})"},
  };
  // SCOPED_TRACE tags any failure with the case name, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object record = Obj(c.record);
    json::Object config;
    config.Set("actions", J(c.actions));
    // Actions run in array order against the same record, so a later action sees the fields
    // written by earlier ones.
    ApplyFieldMutator(record, config);
    EXPECT_EQ(record, Obj(c.want));
  }
}

TEST(FieldMutatorTest, NoActionsKey) {
  json::Object record = Obj(R"({"a":1})");
  ApplyFieldMutator(record, json::Object());
  EXPECT_EQ(record, Obj(R"({"a":1})"));
}

// The test changes the array inside the added value through the record and then checks the config
// is still equal to its saved copy. This fails if add shares storage with the config instead of
// storing a deep copy.
TEST(FieldMutatorTest, AddStoresACopyOfTheConfiguration) {
  const json::Object config = Obj(
      R"({"actions":[{"action_type":"add","target_field":"meta","new_value":{"tags":["x"]}}]})");
  const json::Object before = config;
  json::Object record;
  ApplyFieldMutator(record, config);
  record.Find("meta")->AsObject().Find("tags")->AsArray().push_back(json::Value("changed"));
  EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace velkor::proxy::processors
