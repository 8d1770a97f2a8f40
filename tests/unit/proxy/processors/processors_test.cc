#include "proxy/processors/processors.h"

#include <gtest/gtest.h>

#include "proxy/processors/sampling.h"
#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::Deep;
using testing::J;
using testing::Obj;

PayloadProcessor Step(const char* type, const char* config) {
  PayloadProcessor p;
  p.type = type;
  if (config != nullptr) p.config = Obj(config);
  return p;
}

bool Apply(json::Value& record, const std::vector<PayloadProcessor>& chain,
           std::string_view path = "/", const Clock& clock = SystemClock::Instance()) {
  return ApplyProcessors(record, chain, path, clock);
}

TEST(ApplyProcessorsTest, EmptyListKeepsTheRecord) {
  json::Value record = J(R"({"a":1})");
  EXPECT_FALSE(Apply(record, {}));
  EXPECT_EQ(record, J(R"({"a":1})"));
}

TEST(ApplyProcessorsTest, SamplingRates) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"sample_rate":1})", false},
      {R"({"sample_rate":2})", false},
      {R"({"sample_rate":0})", true},
      {R"({"sample_rate":-1})", true},
      {R"({"sample_rate":"0"})", false},
      {R"({"sample_rate":null})", false},
      {R"({})", false},
  };
  for (const auto& [config, drop] : cases) {
    for (int i = 0; i < 20; ++i) {
      json::Value record = J(R"({"a":1})");
      ASSERT_EQ(Apply(record, {Step("sampling", config)}, "/"), drop) << config;
    }
  }
  json::Value record = J(R"({})");
  EXPECT_FALSE(Apply(record, {Step("sampling", nullptr)}, "/"));
}

TEST(ApplyProcessorsTest, SamplingDrawIsUniformAndSeededByTheClock) {
  int below_quarter = 0;
  constexpr int kDraws = 20000;
  for (int64_t seed = 0; seed < kDraws; ++seed) {
    const double r = SampleDraw(1'700'000'000'000'000'000 + seed);
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    if (r < 0.25) ++below_quarter;
  }
  EXPECT_NEAR(below_quarter / double(kDraws), 0.25, 0.02);

  // The same clock reading gives the same decision.
  FakeClock clock;
  const bool keep = SampleDraw(clock.WallNanos()) < 0.5;
  for (int i = 0; i < 5; ++i) {
    json::Value record = J(R"({})");
    EXPECT_EQ(Apply(record, {Step("sampling", R"({"sample_rate":0.5})")}, "/", clock), !keep);
  }
}

TEST(ApplyProcessorsTest, ADropEndsTheChain) {
  json::Value record = J(R"({"level":"debug","user":"bob"})");
  const std::vector<PayloadProcessor> chain{
      Step(
          "field_mutator",
          R"({"actions":[{"action_type":"rename","target_field":"level","new_value":"severity"}]})"),
      Step("pii_scrubber", R"({"targets":["name"]})"),
      Step("filter_drop", R"({"filters":[{"field":"severity","operator":"eq","value":"debug"}]})"),
      Step("field_mutator", R"({"actions":[{"action_type":"add","target_field":"late"}]})"),
  };
  EXPECT_TRUE(Apply(record, chain, "/"));
  EXPECT_EQ(record, J(R"({"severity":"debug","user":"bob"})"));

  json::Value sampled = J(R"({"a":1})");
  EXPECT_TRUE(
      Apply(sampled,
            {Step("sampling", R"({"sample_rate":0})"),
             Step("field_mutator", R"({"actions":[{"action_type":"add","target_field":"b"}]})")},
            "/"));
  EXPECT_EQ(sampled, J(R"({"a":1})"));
}

TEST(ApplyProcessorsTest, KeptRecordSeesEveryStepInOrder) {
  json::Value record = J(R"({"msg":"from 10.1.2.3","user":{"email":"a@b.co"}})");
  const std::vector<PayloadProcessor> chain{
      Step("Field_Mutator", R"({"actions":[{"action_type":"delete","target_field":"msg"}]})"),
      Step("unknown", nullptr),
      Step("pii_scrubber", R"({"targets":["ip","email"]})"),
      Step("field_mutator", R"({"actions":[{"action_type":"mask","target_field":"user"}]})"),
      Step("filter_drop", R"({"filters":[{"field":"msg","operator":"contains","value":"10.1"}]})"),
      Step("filter_drop", nullptr),
  };
  EXPECT_FALSE(Apply(record, chain, "/"));
  EXPECT_EQ(record, J(R"({"msg":"from ***","user":"********"})"));
}

TEST(ApplyProcessorsTest, AbsentRecordStaysAbsent) {
  const std::vector<PayloadProcessor> chain{
      Step("field_mutator",
           R"({"actions":[{"action_type":"add","target_field":"a","new_value":1}]})"),
      Step("pii_scrubber", R"({"targets":["email"]})"),
      Step("filter_drop", R"({"filters":[{"field":"a","operator":"exists"}]})"),
  };
  json::Value record;
  EXPECT_FALSE(Apply(record, chain, "/"));
  EXPECT_TRUE(record.IsNull());
  EXPECT_TRUE(Apply(
      record, {Step("filter_drop", R"({"filters":[{"field":"a","operator":"neq","value":1}]})")},
      "/"));
  EXPECT_TRUE(
      Apply(record,
            {Step("filter_drop", R"({"filters":[{"type":"path","operator":"eq","value":"/x"}]})")},
            "/x"));
}

TEST(ApplyProcessorsTest, TenThousandLevels) {
  json::Object object;
  object.Set("deep", Deep(10000, "a", Obj(R"({"ip":"10.0.0.1","n":1})")));
  json::Value record(std::move(object));
  const std::vector<PayloadProcessor> chain{
      Step("pii_scrubber", R"({"targets":["ip"]})"),
      Step("filter_drop", R"({"filters":[{"field":"deep","operator":"contains","value":"10.0"}]})"),
  };
  EXPECT_FALSE(Apply(record, chain, "/"));
  EXPECT_TRUE(Apply(
      record,
      {Step("filter_drop",
            R"({"filters":[{"field":"deep","operator":"contains","value":"map[ip:*** n:1]"}]})")},
      "/"));
}

// Every malformed piece compiles to nothing, says what it was, and leaves
// the record exactly as reading that configuration per record would.
TEST(ProcessorChainTest, MalformedPiecesCompileToNothingAndSayWhy) {
  struct Case {
    const char* type;
    const char* config;  // nullptr: absent
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"sampling",
       R"({"sample_rate":"0"})",
       {R"(processor 1 ("sampling"): "sample_rate" is not a number)"}},
      {"sampling", nullptr, {R"(processor 1 ("sampling"): "sample_rate" is not a number)"}},
      {"filter_drop",
       R"({"filters":{"field":"a","operator":"exists"}})",
       {R"(processor 1 ("filter_drop"): "filters" is not an array)"}},
      {"filter_drop",
       R"({"filters":[1,{"field":"a"},{"field":"a","operator":"EQ"},{"operator":"exists"},)"
       R"({"type":7,"operator":"exists"}]})",
       {R"(processor 1 ("filter_drop"): filter 1 skipped: not an object)",
        R"(processor 1 ("filter_drop"): filter 2 skipped: no "operator")",
        R"(processor 1 ("filter_drop"): filter 3 skipped: "operator" "EQ" is not known)",
        R"(processor 1 ("filter_drop"): filter 4 skipped: no "field")",
        R"(processor 1 ("filter_drop"): filter 5 skipped: no "field")"}},
      {"pii_scrubber",
       R"({"targets":"email"})",
       {R"(processor 1 ("pii_scrubber"): "targets" is not an array)"}},
      {"pii_scrubber",
       R"({"targets":["Email",3]})",
       {R"(processor 1 ("pii_scrubber"): target "Email" is not known, ignored)",
        R"(processor 1 ("pii_scrubber"): a target that is not a string is ignored)",
        R"(processor 1 ("pii_scrubber"): no known target)"}},
      {"field_mutator",
       R"({"actions":{}})",
       {R"(processor 1 ("field_mutator"): "actions" is not an array)"}},
      {"field_mutator",
       R"({"actions":["add",{"action_type":"add"},{"action_type":"Add","target_field":"a"},)"
       R"({"target_field":"a"},{"action_type":"rename","target_field":"a","new_value":""}]})",
       {R"(processor 1 ("field_mutator"): action 1 skipped: not an object)",
        R"(processor 1 ("field_mutator"): action 2 skipped: no "target_field")",
        R"(processor 1 ("field_mutator"): action 3 skipped: "action_type" "Add" is not add, )"
        R"(rename, delete or mask)",
        R"(processor 1 ("field_mutator"): action 4 skipped: no "action_type")",
        R"(processor 1 ("field_mutator"): action 5 skipped: rename without a "new_value" path)"}},
      {"Sampling",
       R"({"sample_rate":0})",
       {R"(processor 1 ("Sampling"): not a known type, skipped)"}},
  };
  for (const Case& c : cases) {
    const std::vector<PayloadProcessor> list{Step(c.type, c.config)};
    std::vector<std::string> problems;
    const ProcessorChain chain = ProcessorChain::Compile(list, &problems);
    EXPECT_EQ(problems, c.problems) << c.type << " " << (c.config ? c.config : "null");
    EXPECT_EQ(chain.size(), 0u) << c.config;
    json::Value record = J(R"({"a":"x","email":"a@b.co"})");
    EXPECT_FALSE(chain.Apply(record, "/", SystemClock::Instance()));
    EXPECT_EQ(record, J(R"({"a":"x","email":"a@b.co"})"));
  }
}

// A well-formed piece beside malformed ones still works, and a text quoted
// from the configuration cannot break the log line it is reported on.
TEST(ProcessorChainTest, WellFormedPiecesSurviveAndQuotedTextsStayOnOneLine) {
  const std::vector<PayloadProcessor> list{
      Step("filter_drop", R"({"filters":[{"field":"a","operator":"gt\nx","value":1},)"
                          R"({"field":"n","operator":"eq","value":1000000}]})"),
      Step("pii_scrubber", R"({"targets":["nope","email"]})"),
  };
  std::vector<std::string> problems;
  const ProcessorChain chain = ProcessorChain::Compile(list, &problems);
  EXPECT_EQ(chain.size(), 2u);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0],
            R"(processor 1 ("filter_drop"): filter 1 skipped: "operator" "gt\nx" is not known)");
  EXPECT_EQ(problems[1], R"(processor 2 ("pii_scrubber"): target "nope" is not known, ignored)");
  // The operand's text was written once, as the number's text form.
  json::Value kept = J(R"({"n":"1000000","email":"a@b.co"})");
  EXPECT_FALSE(chain.Apply(kept, "/", SystemClock::Instance()));
  EXPECT_EQ(kept, J(R"({"n":"1000000","email":"***"})"));
  json::Value dropped = J(R"({"n":1000000})");
  EXPECT_TRUE(chain.Apply(dropped, "/", SystemClock::Instance()));
}

TEST(CompileRouteTest, ParserKindAndProcessorPresenceAreReadOnce) {
  Route route;
  route.id = "p1";
  route.parser = "Apache Access";
  CompiledRoute compiled = CompileRoute(route);
  EXPECT_EQ(compiled.parser, ParserKind::kApacheAccess);
  EXPECT_FALSE(compiled.has_processors);

  // A list of only ineffective processors still counts as processors: such a
  // route never takes the raw path.
  route.parser = "jsonl";
  route.payload_processors = std::vector<PayloadProcessor>{Step("unknown", nullptr)};
  std::vector<std::string> problems;
  compiled = CompileRoute(route, &problems);
  EXPECT_EQ(compiled.parser, ParserKind::kNone);
  EXPECT_TRUE(compiled.has_processors);
  EXPECT_EQ(compiled.chain.size(), 0u);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          R"(Pipeline p1: parser "jsonl" is not known, records are not parsed)",
                          R"(Pipeline p1: processor 1 ("unknown"): not a known type, skipped)"}));

  // No parser at all is not a problem.
  route.parser.clear();
  route.payload_processors = std::vector<PayloadProcessor>{};
  problems.clear();
  compiled = CompileRoute(route, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_FALSE(compiled.has_processors);
}

}  // namespace
}  // namespace velkor::proxy::processors
