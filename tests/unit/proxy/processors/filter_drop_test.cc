/*
 * Tests ApplyFilterDrop, which returns true, meaning drop, when any entry of the config's
 * "filters" array matches. A filter matches either on a record field found by dotted path or, when
 * its type is "path", on the request path. Comparisons use the text form of both the field and the
 * operand. Malformed filters are skipped. A final test checks a subject nested ten thousand levels
 * deep.
 */
#include "proxy/processors/filter_drop.h"

#include <gtest/gtest.h>

#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::Deep;
using testing::J;
using testing::Obj;

// Drops wraps the filters text in a config. Its default path "/logs/app" is what the path-type
// cases below match against.
bool Drops(const char* record, const char* filters, std::string_view path = "/logs/app") {
  json::Object config;
  config.Set("filters", J(filters));
  return ApplyFilterDrop(Obj(record), config, path);
}

TEST(FilterDropTest, Operators) {
  struct Case {
    const char* name;
    const char* record;
    const char* filters;
    bool drop;
  };
  // eq compares text forms: 200 matches "200", and the operand 1000000 renders as "1e+06", so it
  // matches that string but not "1000000". A missing field fails eq, exists, contains and
  // starts_with, but passes neq and not_contains. An empty contains operand matches an empty
  // string but not a missing field. Arrays render as space-joined elements. Objects render as
  // "map[" followed by key:value pairs sorted by key and "]". An operator in the wrong case never
  // matches. A type other than exactly "path", including 7 and "PATH", is treated as a field
  // filter. A path filter ignores its field.
  const Case cases[] = {
      {"eq number field", R"({"s":200})", R"([{"field":"s","operator":"eq","value":200}])", true},
      {"eq string field", R"({"s":"200"})", R"([{"field":"s","operator":"eq","value":200}])", true},
      {"eq operand text 1e+06", R"({"s":"1000000"})",
       R"([{"field":"s","operator":"eq","value":1000000}])", false},
      {"eq operand text 1e+06 matches", R"({"s":"1e+06"})",
       R"([{"field":"s","operator":"eq","value":1000000}])", true},
      {"eq is case-sensitive", R"({"l":"Error"})",
       R"([{"field":"l","operator":"eq","value":"error"}])", false},
      {"eq without value matches null", R"({"n":null})", R"([{"field":"n","operator":"eq"}])",
       true},
      {"eq nested", R"({"a":{"b":true}})", R"([{"field":"a.b","operator":"eq","value":"true"}])",
       true},
      {"eq missing", R"({})", R"([{"field":"s","operator":"eq","value":null}])", false},
      {"neq missing", R"({})", R"([{"field":"s","operator":"neq","value":"x"}])", true},
      {"neq equal", R"({"s":"x"})", R"([{"field":"s","operator":"neq","value":"x"}])", false},
      {"neq differs", R"({"s":"y"})", R"([{"field":"s","operator":"neq","value":"x"}])", true},
      {"exists null", R"({"n":null})", R"([{"field":"n","operator":"exists"}])", true},
      {"exists missing", R"({})", R"([{"field":"n","operator":"exists"}])", false},
      {"exists through an array", R"({"a":[{"b":1}]})", R"([{"field":"a.0","operator":"exists"}])",
       false},
      {"contains", R"({"m":"disk full"})",
       R"([{"field":"m","operator":"contains","value":"full"}])", true},
      {"contains empty operand", R"({"m":""})",
       R"([{"field":"m","operator":"contains","value":""}])", true},
      {"contains empty operand, missing field", R"({})",
       R"([{"field":"m","operator":"contains","value":""}])", false},
      {"contains array text", R"({"t":["a","b"]})",
       R"([{"field":"t","operator":"contains","value":"a b"}])", true},
      {"contains object text", R"({"o":{"k":"v","j":1}})",
       R"([{"field":"o","operator":"contains","value":"map[j:1 k:v]"}])", true},
      {"contains missing", R"({})", R"([{"field":"m","operator":"contains","value":"x"}])", false},
      {"not_contains missing", R"({})", R"([{"field":"m","operator":"not_contains","value":"x"}])",
       true},
      {"not_contains present", R"({"m":"xyz"})",
       R"([{"field":"m","operator":"not_contains","value":"y"}])", false},
      {"starts_with", R"({"m":"GET /x"})",
       R"([{"field":"m","operator":"starts_with","value":"GET"}])", true},
      {"starts_with missing", R"({})", R"([{"field":"m","operator":"starts_with","value":""}])",
       false},
      {"ends_with", R"({"m":"a.png"})", R"([{"field":"m","operator":"ends_with","value":".png"}])",
       true},
      {"ends_with number", R"({"n":0.5})", R"([{"field":"n","operator":"ends_with","value":5}])",
       true},
      {"unknown operator", R"({"s":"x"})", R"([{"field":"s","operator":"EQ","value":"x"}])", false},
      {"path starts_with", R"({})",
       R"([{"type":"path","operator":"starts_with","value":"/logs/"}])", true},
      {"path other prefix", R"({})",
       R"([{"type":"path","operator":"starts_with","value":"/metrics"}])", false},
      {"path exists ignores field", R"({})",
       R"([{"type":"path","field":"zzz","operator":"exists"}])", true},
      {"numeric type is key", R"({"s":"x"})",
       R"([{"type":7,"field":"s","operator":"eq","value":"x"}])", true},
      {"other type text is key", R"({"s":"x"})",
       R"([{"type":"PATH","field":"s","operator":"eq","value":"x"}])", true},
      {"skipped filters, then a match", R"({"s":"x"})",
       R"([{"field":"s","operator":"bogus","value":"x"},
           {"field":"s","value":"x"},
           {"operator":"eq","value":"x"},
           {"field":"","operator":"exists"},
           {"field":"s","operator":7},
           "eq", null, 5,
           {"field":"s","operator":"eq","value":"x"}])",
       true},
      {"only the second matches", R"({"a":1,"b":2})",
       R"([{"field":"a","operator":"eq","value":2},{"field":"b","operator":"eq","value":2}])",
       true},
      {"none matches", R"({"a":1})",
       R"([{"field":"a","operator":"eq","value":2},{"field":"b","operator":"exists"}])", false},
      {"filters not an array", R"({"a":1})", R"({"field":"a","operator":"exists"})", false},
  };
  // The case name is streamed as the failure message, so the failing row is named in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(Drops(c.record, c.filters), c.drop) << c.name;
  }
}

// The innermost level renders as "map[k:leaf]", which contains finds. The full text ends with the
// closing brackets of every outer level, so the ends_with operand "leaf]" does not match.
TEST(FilterDropTest, TenThousandLevelSubject) {
  json::Object record;
  record.Set("deep", Deep(10000, "k", json::Value("leaf")));
  json::Object config =
      Obj(R"({"filters":[{"field":"deep","operator":"ends_with","value":"leaf]"}]})");
  EXPECT_FALSE(ApplyFilterDrop(record, config, "/"));
  config = Obj(R"({"filters":[{"field":"deep","operator":"contains","value":"map[k:leaf]"}]})");
  EXPECT_TRUE(ApplyFilterDrop(record, config, "/"));
}

}  // namespace
}  // namespace velkor::proxy::processors
