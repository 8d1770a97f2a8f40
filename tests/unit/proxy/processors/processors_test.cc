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
  p.Type = type;
  if (config != nullptr) p.Config = Obj(config);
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
    const double r = sampleDraw(1'700'000'000'000'000'000 + seed);
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    if (r < 0.25) ++below_quarter;
  }
  EXPECT_NEAR(below_quarter / double(kDraws), 0.25, 0.02);

  // The same clock reading gives the same decision.
  FakeClock clock;
  const bool keep = sampleDraw(clock.WallNanos()) < 0.5;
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

}  // namespace
}  // namespace velkor::proxy::processors
