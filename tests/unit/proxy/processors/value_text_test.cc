#include "proxy/processors/value_text.h"

#include <gtest/gtest.h>

#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::J;

TEST(ValueTextTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"200", "200"},
      {"0.5", "0.5"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"0", "0"},
      {"-2.5", "-2.5"},
      {"1000000", "1e+06"},
      {"1500000", "1.5e+06"},
      {"12345678", "1.2345678e+07"},
      {"0.00001", "1e-05"},
      {"1e100", "1e+100"},
      {"-1e-7", "-1e-07"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"("text \"q\"")", R"(text "q")"},
      {R"(["a","b"])", "[a b]"},
      {"[]", "[]"},
      {"{}", "map[]"},
      {R"({"k":"v","a":[1,{"z":null}],"B":true})", "map[B:true a:[1 map[z:<nil>]] k:v]"},
  };
  for (const auto& [json_text, want] : cases) {
    EXPECT_EQ(ValueText(J(json_text)), want) << json_text;
  }
}

TEST(ValueTextTest, TenThousandLevels) {
  json::Value v = json::Value(json::Array{});
  for (int i = 1; i < 10000; ++i) {
    json::Array outer;
    outer.push_back(std::move(v));  // an initializer list would copy
    v = json::Value(std::move(outer));
  }
  const std::string text = ValueText(v);
  EXPECT_EQ(text, std::string(10000, '[') + std::string(10000, ']'));
}

}  // namespace
}  // namespace velkor::proxy::processors
