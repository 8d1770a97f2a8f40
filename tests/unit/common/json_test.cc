#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velkor::json {
namespace {

struct RoundTrip {
  std::string in;
  std::string out;
};

// Reading then writing gives exactly `out`.
const RoundTrip kRoundTrips[] = {
    // keys sorted at every level, arrays keep their order
    {R"({"b":1,"a":{"d":2,"c":[{"z":0,"y":1}]}})", R"({"a":{"c":[{"y":1,"z":0}],"d":2},"b":1})"},
    {R"( [3, 1 ,2] )", "[3,1,2]"},
    {" \t\r\n{ } \n", "{}"},
    {R"({"":null,"k":[true,false,[],{}]})", R"({"":null,"k":[true,false,[],{}]})"},
    // duplicate keys: the last one wins
    {R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
    {R"({"a":{"x":1},"a":[1]})", R"({"a":[1]})"},
    // escapes
    {R"("<>&")", R"("\u003c\u003e\u0026")"},
    {R"("a\"b\\c\/d")", R"("a\"b\\c/d")"},
    {R"("\b\f\n\r\t\u0000\u0001\u001f\u007f")",
     "\"\\u0008\\u000c\\n\\r\\t\\u0000\\u0001\\u001f\x7f\""},
    {R"("\u2028\u2029")", R"("\u2028\u2029")"},
    {"\"\xe2\x80\xa8\"", R"("\u2028")"},
    {R"({"<k>":1})", R"({"\u003ck\u003e":1})"},
    {R"("\u00e9\u20ac")", "\"\xc3\xa9\xe2\x82\xac\""},
    {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
    // lone surrogate escapes decode to U+FFFD; escaped backslashes are not escapes
    {R"("\ud800")", "\"\xef\xbf\xbd\""},
    {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
    {R"("\ud800\u0041")",
     "\"\xef\xbf\xbd"
     "A\""},
    {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},
    {R"({"\udfff":"\\ud800"})", "{\"\xef\xbf\xbd\":\"\\\\ud800\"}"},
    // invalid UTF-8 is read byte for byte and written as \ufffd, one per bad byte
    {"\"\xff\"", R"("\ufffd")"},
    {"\"a\xc0\xaf"
     "b\"",
     R"("a\ufffd\ufffdb")"},                                    // overlong
    {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
    {"\"\xf4\x90\x80\x80\"", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    {"\"\xe2\x82\"", R"("\ufffd\ufffd")"},                      // truncated
    {"\"\xf0\x9f\x98"
     "a\"",
     R"("\ufffd\ufffd\ufffda")"},
    {"\"\xef\xbf\xbd\xf4\x8f\xbf\xbf\"", "\"\xef\xbf\xbd\xf4\x8f\xbf\xbf\""},  // valid stays raw
    // numbers: shortest round-trip form, exponent below 1e-6 and from 1e21
    {"1e21", "1e+21"},
    {"1e20", "100000000000000000000"},
    {"1e-7", "1e-7"},
    {"2.5E-7", "2.5e-7"},
    {"1e-6", "0.000001"},
    {"0.000001234", "0.000001234"},
    {"18446744073709551616", "18446744073709552000"},
    {"9007199254740993", "9007199254740992"},
    {"-0", "-0"},
    {"-0.0", "-0"},
    {"0.1", "0.1"},
    {"123.456", "123.456"},
    {"1E2", "100"},
    {"-1.5e300", "-1.5e+300"},
    {"1e-400", "0"},
    {"-1e-400", "-0"},
    {"5e-324", "5e-324"},
    {"1.7976931348623157e308", "1.7976931348623157e+308"},
    {"100000000000000000000000000000000000000000000000000000000000e-50", "1000000000"},
    // in range although RapidJSON refuses them on its own
    {"[0e999,-0.0E400]", "[0,-0]"},
    {"17976931348623157" + std::string(292, '0'), "1.7976931348623157e+308"},
};

TEST(JsonTest, ReadsAndWritesExactly) {
  for (const RoundTrip& c : kRoundTrips) {
    Result<Value> v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message;
    EXPECT_EQ(Write(*v), c.out) << c.in;
    EXPECT_TRUE(IsValid(c.in)) << c.in;
  }
}

TEST(JsonTest, RejectsInvalidText) {
  const std::string kInvalid[] = {
      "",
      " ",
      "{} {}",
      "{}x",
      "[1] 2",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{'a':1}",
      "1e400",
      "-1e400",
      "1" + std::string(400, '0'),
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "NaN",
      "Infinity",
      "tru",
      "[",
      "]",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\\u12\"",
      "\"a\x01\"",
      "\"a\nb\"",
      std::string("{}\0", 3),
      std::string("\"a\0b\"", 5),
      "\xef\xbb\xbf{}",
      "/*c*/1",
      "[1]//",
      "{\"a\":1e999}",
  };
  for (const std::string& in : kInvalid) {
    EXPECT_FALSE(Parse(in).ok()) << in;
    EXPECT_FALSE(IsValid(in)) << in;
  }
}

// Strings are scanned in 16-byte blocks when read and written: every kind of
// byte that is not copied as it is must be found wherever it falls in a block,
// and texts too long to be copied for the block scan must read the same.
TEST(JsonTest, SpecialBytesAtEveryPositionOfALongString) {
  struct Special {
    std::string in;       // as it stands in the JSON text
    std::string decoded;  // the string's bytes
    std::string out;      // as written
  };
  const Special kSpecials[] = {
      {"\\\"", "\"", "\\\""},
      {"\\\\", "\\", "\\\\"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\\n", "\n", "\\n"},
      {"\\u001f", "\x1f", "\\u001f"},
      {"\\u0000", std::string(1, '\0'), "\\u0000"},
      {" ", " ", " "},
      {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xff", "\\ufffd"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8", "\\u2028"},
  };
  const std::string filler(40, 'x');
  for (const Special& special : kSpecials) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(special.out + " at " + std::to_string(at));
      const std::string head = filler.substr(0, at);
      const std::string tail = filler.substr(at);
      Result<Value> v = Parse("\"" + head + special.in + tail + "\"");
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(v->AsString(), head + special.decoded + tail);
      EXPECT_EQ(Write(*v), "\"" + head + special.out + tail + "\"");
    }
  }
  // Raw control bytes and NUL are refused wherever they are.
  for (char bad : {'\0', '\x01', '\n', '\x19', '\x1a', '\x1f'}) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      std::string text = "\"" + filler + "\"";
      text.insert(1 + at, 1, bad);
      EXPECT_FALSE(Parse(text).ok()) << int(bad) << " at " << at;
      EXPECT_FALSE(IsValid(text)) << int(bad) << " at " << at;
    }
  }
  // Above the size that is copied for the block scan: read in place, same result.
  std::string big = "[";
  while (big.size() < 300 * 1024) big += "\"a<b\\\"c\\u00e9 " + filler + "\",";
  big += "1]";
  Result<Value> v = Parse(big);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->AsArray().front().AsString(), "a<b\"c\xc3\xa9 " + filler);
  EXPECT_TRUE(IsValid(big));
  Reader reader;
  Result<Value> again = reader.Parse(big);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Write(*again), Write(*v));
  big.back() = ',';
  EXPECT_FALSE(IsValid(big));
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += "1";
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(JsonTest, NestingLimit) {
  EXPECT_TRUE(IsValid(Nested(kMaxDepth)));
  EXPECT_FALSE(IsValid(Nested(kMaxDepth + 1)));
  Result<Value> too_deep = Parse(Nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "invalid JSON: exceeded max depth");
}

// Copying, comparing, writing and destroying the deepest admitted value must
// fit the stack of the thread that reads it.
TEST(JsonTest, DeepestValueIsUsable) {
  const std::string text = Nested(kMaxDepth);
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.ok()) << v.error().message;
  Value copy = *v;
  EXPECT_TRUE(copy == *v);
  EXPECT_EQ(Write(copy), text);
  copy = Value();
  EXPECT_FALSE(copy == *v);
}

TEST(JsonTest, WritesNonFiniteNumbersAsNull) {
  std::string out;
  WriteNumber(std::nan(""), &out);
  out += ',';
  WriteNumber(-HUGE_VAL, &out);
  EXPECT_EQ(out, "null,null");
}

TEST(JsonTest, NumberText) {
  const std::pair<double, const char*> kCases[] = {
      {200, "200"},
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1000000, "1e+06"},
      {1500000, "1.5e+06"},
      {12345678, "1.2345678e+07"},
      {0.00001, "1e-05"},
      {-1e-7, "-1e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
  };
  for (const auto& [d, text] : kCases) EXPECT_EQ(NumberText(d), text) << text;
}

}  // namespace
}  // namespace velkor::json
