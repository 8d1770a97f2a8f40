/*
 * Tests applyPiiScrubber, which reads a "targets" list from the config and masks data with "***"
 * in two ways. Key rules replace the whole value of a field whose key, compared
 * case-insensitively, matches a target's words. Pattern rules replace matching substrings inside
 * string values. Null values stay null, and objects and arrays are walked rather than replaced.
 * Scrubbed and CheckCases run table cases on a copy of each record. The other tests cover match
 * position, a per-thread verdict cache, stray bytes, non-ASCII case folding, scrubNode called on
 * its own, and depth.
 */
#include "proxy/processors/pii_scrubber.h"

#include <gtest/gtest.h>

#include "test_json.h"

namespace velkor::proxy::processors {
namespace {

using testing::Deep;
using testing::J;
using testing::Obj;

// The scrubber works on a copy, so the caller's record stays unchanged and can be scrubbed again
// under other targets.
json::Object Scrubbed(const char* targets, const json::Object& record) {
  json::Object config;
  config.Set("targets", J(targets));
  json::Object out = record;
  applyPiiScrubber(out, config);
  return out;
}

struct Case {
  const char* name;
  const char* targets;
  const char* record;
  const char* want;
};

void CheckCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scrubbed(c.targets, Obj(c.record)), Obj(c.want));
  }
}

// Nothing is masked when target names are in the wrong case or unknown, or when entries are not
// strings. The same holds for an empty list, targets that are not an array, or no "targets" key at
// all.
TEST(PiiScrubberTest, NothingRecognisedLeavesTheRecord) {
  const char* record = R"({"email":"a@b.co","ip":"1.2.3.4","name":"x"})";
  for (const char* targets : {R"(["EMAIL","Ip","unknown"])", R"([1,null,{"email":1}])", R"([])",
                              R"("email")", R"({"targets":"email"})"}) {
    SCOPED_TRACE(targets);
    EXPECT_EQ(Scrubbed(targets, Obj(record)), Obj(record));
  }
  json::Object untouched = Obj(record);
  applyPiiScrubber(untouched, json::Object());
  EXPECT_EQ(untouched, Obj(record));
}

TEST(PiiScrubberTest, KeyRules) {
  // Key matching is broad: success, access_count, cancelled and hotel are masked. "ip" and "sin"
  // match only as the whole key or inside "ip_address" or "social_insurance", so client_ip and
  // business are kept. A sensitive key holding an object is walked, and only inner keys that match
  // are masked. Array elements are judged by pattern only, never by the key of the array.
  CheckCases({
      {"name by substring", R"(["name"])",
       R"({"hostname":"h","username":7,"last_login":true,"first":null,"meta":{"name":"n"},"x":"y"})",
       R"({"hostname":"***","username":"***","last_login":"***","first":null,"meta":{"name":"***"},"x":"y"})"},
      {"card words", R"(["credit_card"])",
       R"({"success":true,"access_count":3,"expires":"12/30","CVV":"123","other":"x"})",
       R"({"success":"***","access_count":"***","expires":"***","CVV":"***","other":"x"})"},
      {"ip only whole key or ip_address", R"(["ip"])",
       R"({"ip":"x","IP_Address_v4":"x","client_ip":"x","zip":"x"})",
       R"({"ip":"***","IP_Address_v4":"***","client_ip":"x","zip":"x"})"},
      {"sin only whole key or social_insurance", R"(["sin"])",
       R"({"sin":"x","social_insurance_no":"x","business":"x","sins":"x"})",
       R"({"sin":"***","social_insurance_no":"***","business":"x","sins":"x"})"},
      {"ssn", R"(["ssn"])", R"({"user_ssn":"x","Social":"x","ss":"x"})",
       R"({"user_ssn":"***","Social":"***","ss":"x"})"},
      {"email", R"(["email"])", R"({"EmailAddr":"nobody","mail":"nobody"})",
       R"({"EmailAddr":"***","mail":"nobody"})"},
      {"phone: cancelled contains cell", R"(["phone"])",
       R"({"cancelled":false,"Mobile":"x","hotel":"x","fone":"x"})",
       R"({"cancelled":"***","Mobile":"***","hotel":"***","fone":"x"})"},
      {"address", R"(["address"])",
       R"({"street":"x","City":"x","zip_code":"x","postal":"x","addr":"x"})",
       R"({"street":"***","City":"***","zip_code":"***","postal":"***","addr":"x"})"},
      {"dob", R"(["dob"])", R"({"dob":"x","BirthDate":"x","born":"x"})",
       R"({"dob":"***","BirthDate":"***","born":"x"})"},
      {"dotted capital I lowercases to i", R"(["ip"])", "{\"\xC4\xB0P\":\"x\"}",
       "{\"\xC4\xB0P\":\"***\"}"},
      {"sensitive key holding null, object, array", R"(["phone","name"])",
       R"({"phone":null,"name":{"first":"a","id":"1"},"phones":["+1 555 0100",{"cell":"1"}]})",
       R"({"phone":null,"name":{"first":"***","id":"1"},"phones":["+1 555 0100",{"cell":"***"}]})"},
      {"array elements are never key-masked", R"(["email"])", R"({"email":["a@b.co","plain"]})",
       R"({"email":["***","plain"]})"},
      {"a card-like number is masked only by key", R"(["credit_card"])",
       R"({"n":4111111111111111,"card":4111111111111111})",
       R"({"n":4111111111111111,"card":"***"})"},
      {"a record's own keys work at any depth", R"(["name"])", R"({"a":[[{"b":{"name":1}}]]})",
       R"({"a":[[{"b":{"name":"***"}}]]})"},
  });
}

TEST(PiiScrubberTest, Patterns) {
  // Card examples: 16 digits in groups and a 13-digit run are masked, but 12 and 17 digits are
  // not, and "12345 67890 12345 67890" loses only its first three groups. Patterns run in target
  // order. Card first takes all of "123-45-6789-1234", while ssn first leaves "***-1234", which no
  // longer matches card. An IP keeps its port and is masked even with out-of-range parts. Numbers
  // are never pattern-matched.
  CheckCases({
      {"card groupings", R"(["credit_card"])",
       R"({"a":"pay 4111 1111 1111 1111 now","b":"4111-1111-1111-1111","c":"ts 1700000000000 ms",
           "d":"12345678901234567","e":"12345 67890 12345 67890","f":"1234567890 1234567890",
           "g":"123456789012"})",
       R"({"a":"pay *** now","b":"***","c":"ts *** ms","d":"12345678901234567","e":"*** 67890",
           "f":"1234567890 1234567890","g":"123456789012"})"},
      {"card then ssn", R"(["credit_card","ssn"])", R"({"t":"123-45-6789-1234"})",
       R"({"t":"***"})"},
      {"ssn then card", R"(["ssn","credit_card"])", R"({"t":"123-45-6789-1234"})",
       R"({"t":"***-1234"})"},
      {"ip with port", R"(["ip"])",
       R"({"client_ip":"10.0.0.1","peer":"from 10.0.0.1:8080 ok","v":"999.1.2.3","x":"1.2.3"})",
       R"({"client_ip":"***","peer":"from ***:8080 ok","v":"***","x":"1.2.3"})"},
      {"ssn", R"(["ssn"])", R"({"t":"ssn 123-45-6789, 123456789 and 12-345-6789"})",
       R"({"t":"ssn ***, *** and 12-345-6789"})"},
      {"sin", R"(["sin"])", R"({"t":"123 456 789 / 123-456-789 / 1234 567 89"})",
       R"({"t":"*** / *** / 1234 567 89"})"},
      {"email, any case", R"(["email"])", R"({"t":"mail Bob.Smith+x@Example.COM or a@b.c"})",
       R"({"t":"mail *** or a@b.c"})"},
      {"numbers are not pattern-scrubbed", R"(["ip","ssn"])", R"({"n":123456789})",
       R"({"n":123456789})"},
      {"a phone number has no pattern", R"(["phone"])", R"({"text":"call +1 555 0100"})",
       R"({"text":"call +1 555 0100"})"},
  });
}

// Which patterns may match is told from the characters a string holds,
// counted 16 bytes at a time: a match must be found wherever it falls.
TEST(PiiScrubberTest, MatchesAtEveryPositionOfALongString) {
  // The PII sits at every offset from 0 to 40 inside 40 dashes. Across these offsets its start and
  // end fall on every position relative to a 16-byte boundary.
  const std::string filler(40, '-');
  for (const char* pii : {"jane.doe@example.com", "203.0.113.42"}) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      SCOPED_TRACE(std::string(pii) + " at " + std::to_string(at));
      json::Object record;
      const std::string text = filler.substr(0, at) + " " + pii + " " + filler.substr(at);
      record.Set("m", json::Value(text));
      json::Object config;
      config.Set("targets", J(R"(["email","ip"])"));
      applyPiiScrubber(record, config);
      EXPECT_EQ(record.Find("m")->AsString(), filler.substr(0, at) + " *** " + filler.substr(at));
    }
  }
}

// Verdicts on keys are remembered per thread across records: the same key
// under other targets, right after, must be judged by those targets.
TEST(PiiScrubberTest, SameKeyUnderChangingTargets) {
  // The two rounds make the second pass meet keys already judged in the first pass. The long key
  // and the "user_email" key are judged again under changed targets right after.
  const std::string long_key = std::string(40, 'x') + "_email";
  for (int round = 0; round < 2; ++round) {
    CheckCases({
        {"ip on", R"(["ip"])", R"({"ip":"a","user_email":"b"})",
         R"({"ip":"***","user_email":"b"})"},
        {"email on", R"(["email"])", R"({"ip":"a","user_email":"b"})",
         R"({"ip":"a","user_email":"***"})"},
        {"both", R"(["ip","email"])", R"({"ip":"a","user_email":"b"})",
         R"({"ip":"***","user_email":"***"})"},
        {"name only", R"(["name"])", R"({"ip":"a","user_email":"b","Name":"c"})",
         R"({"ip":"a","user_email":"b","Name":"***"})"},
    });
    json::Object record;
    record.Set(long_key, json::Value("v"));
    EXPECT_EQ(Scrubbed(R"(["email"])", record).Find(long_key)->AsString(), "***");
    EXPECT_EQ(Scrubbed(R"(["ip"])", record).Find(long_key)->AsString(), "v");
  }
}

// The bytes 0xff and 0xfe next to a match do not count as word characters, so matches are still
// found beside them. Only the selected targets apply: with email and ssn the IP stays, and with ip
// only the IP and the "ip" key are masked.
TEST(PiiScrubberTest, StrayBytesAreNotWordCharacters) {
  json::Object record;
  record.Set("ip", json::Value("x"));
  record.Set("t", json::Value("\xff"
                              "10.0.0.1\xfe bob@example.com\xff 123-45-6789"));
  const json::Object got = Scrubbed(R"(["email","ssn"])", record);
  EXPECT_EQ(got.Find("t")->AsString(),
            "\xff"
            "10.0.0.1\xfe ***\xff ***");
  const json::Object got_ip = Scrubbed(R"(["ip"])", record);
  EXPECT_EQ(got_ip.Find("t")->AsString(), "\xff***\xfe bob@example.com\xff 123-45-6789");
  EXPECT_EQ(got_ip.Find("ip")->AsString(), "***");
}

// The email pattern folds case beyond ASCII, so a non-ASCII character that folds to an ASCII
// letter still matches.
TEST(PiiScrubberTest, EmailFoldsCaseBeyondAscii) {
  json::Object record;
  record.Set("t", json::Value("to user\xE2\x84\xAA@example.org"));  // KELVIN SIGN folds to k
  EXPECT_EQ(Scrubbed(R"(["email"])", record).Find("t")->AsString(), "to ***");
}

// scrubNode masks a boolean under key "Name" by key rule. With an empty key it applies only
// patterns, so the email string is masked and the number is left alone.
TEST(PiiScrubberTest, ScrubNodeOnItsOwn) {
  const ScrubTargets targets = ScrubTargets::FromConfig(Obj(R"({"targets":["email","name"]})"));
  json::Value masked(true);
  scrubNode("Name", masked, targets);
  EXPECT_EQ(masked, json::Value("***"));
  json::Value text("x@y.io");
  scrubNode("", text, targets);
  EXPECT_EQ(text, json::Value("***"));
  json::Value number(1.0);
  scrubNode("", number, targets);
  EXPECT_EQ(number, json::Value(1.0));
}

// The loop walks down ten thousand levels to check that the innermost object got both the key rule
// and the pattern rule.
TEST(PiiScrubberTest, TenThousandLevels) {
  json::Object record;
  record.Set("a", Deep(10000, "a", Obj(R"({"name":"n","t":"write to x@y.io"})")));
  applyPiiScrubber(record, Obj(R"({"targets":["name","email"]})"));
  const json::Value* v = record.Find("a");
  for (int i = 0; i < 10000; ++i) v = v->AsObject().Find("a");
  EXPECT_EQ(*v, J(R"({"name":"***","t":"write to ***"})"));
}

}  // namespace
}  // namespace velkor::proxy::processors
