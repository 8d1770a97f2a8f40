/*
 * Tests the line parsers and the mapping from parser names to ParserKind. Most parser tests are
 * tables run through CheckCases: each case either must fail with the parser's one fixed error
 * message, or must succeed with exactly the expected string fields. ToFields flattens a parsed
 * record into a sorted map, so comparisons ignore field order. The logfmt test runs its own loop
 * because logfmt never fails and may yield no fields.
 */
#include "proxy/engine/parsers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace velkor::proxy {
namespace {

using Fields = std::map<std::string, std::string>;
using Parser = std::function<Result<json::Object>(std::string_view)>;

// Any non-string value fails the test under its key and is left out of the map, so the later
// comparison with the expected fields fails too.
Fields ToFields(const json::Object& record) {
  Fields fields;
  for (const auto& [key, value] : record) {
    EXPECT_TRUE(value.IsString()) << key;
    if (value.IsString()) fields[key] = value.AsString();
  }
  return fields;
}

struct LineCase {
  std::string name;
  std::string line;
  // Because an empty map means failure, no case here can expect a successful parse with zero
  // fields.
  Fields want;  // empty: the line must fail
};

// ASSERT returns from this helper, so the first case with the wrong outcome skips the cases after
// it in the same call.
void CheckCases(const Parser& parse, const char* error, const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Object> got = parse(c.line);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, error);
    } else {
      // On an unexpected failure, the parser's error message is printed with the assertion.
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(ToFields(*got), c.want);
    }
  }
}

// The second piece uses the ~ delimiter because the user agent contains `)"`, which would end a
// plain R"( literal.
const char kCombined[] =
    R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326 )"
    R"~("http://www.example.com/start.html" "Mozilla/4.08 [en] (Win98; I ;Nav)")~";

// The cases show that matching ignores case and treats a space as an underscore. Nothing is
// trimmed, and hyphens, tabs and prefixes do not match, so "json " and "js" give kNone.
TEST(NormalizeParserTest, NamesCompareLoweredWithBlanksAsUnderscores) {
  const std::pair<std::string_view, ParserKind> cases[] = {
      {"json", ParserKind::kJson},
      {"JSON", ParserKind::kJson},
      {"Raw", ParserKind::kRaw},
      {"Apache Access", ParserKind::kApacheAccess},
      {"apache_ERROR", ParserKind::kApacheError},
      {"NGINX ACCESS", ParserKind::kNginxAccess},
      {"nginx access", ParserKind::kNginxAccess},
      {"syslog", ParserKind::kSyslog},
      {"LogFmt", ParserKind::kLogfmt},
      {"", ParserKind::kNone},
      {"json ", ParserKind::kNone},
      {"apache-access", ParserKind::kNone},
      {"apache\taccess", ParserKind::kNone},
      {"js", ParserKind::kNone},
  };
  // The name is streamed so that a failure shows which input it came from.
  for (const auto& [name, kind] : cases) EXPECT_EQ(NormalizeParser(name), kind) << name;
}

// The common form still yields all nine keys, with referer and user_agent empty rather than
// absent. A single quoted string after bytes is dropped and also gives the common result. A
// trailing line feed is accepted, but doubled blanks, an empty request or a leading blank make the
// line fail.
TEST(ParseApacheAccessTest, Lines) {
  const Fields combined{{"ip", "127.0.0.1"},
                        {"ident", "-"},
                        {"authuser", "frank"},
                        {"date", "10/Oct/2000:13:55:36 -0700"},
                        {"request", "GET /a.gif HTTP/1.0"},
                        {"status", "200"},
                        {"bytes", "2326"},
                        {"referer", "http://www.example.com/start.html"},
                        {"user_agent", "Mozilla/4.08 [en] (Win98; I ;Nav)"}};
  Fields common = combined;
  common["referer"] = "";
  common["user_agent"] = "";
  Fields no_bytes = common;
  no_bytes["bytes"] = "-";
  // The prefix ends in a blank, so each case appends "status bytes" straight after it.
  const std::string prefix =
      R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" )";
  CheckCases(ParseApacheAccess, "invalid apache access log",
             {
                 {"combined", kCombined, combined},
                 {"trailing line feed is ignored", std::string(kCombined) + "\n", combined},
                 {"common ends after bytes", prefix + "200 2326", common},
                 {"dash for bytes stays text", prefix + "200 -", no_bytes},
                 {"one quoted string after bytes", prefix + R"(200 2326 "http://ref")", common},
                 {"two spaces between fields", R"(127.0.0.1  - frank [d] "GET /" 200 1)", {}},
                 {"empty request", R"(127.0.0.1 - frank [d] "" 200 1)", {}},
                 {"leading blank", std::string(" ") + kCombined, {}},
                 {"no bytes field", R"(127.0.0.1 - frank [d] "GET /" 200)", {}},
                 {"empty", "", {}},
             });
}

// The client bracket must come directly after the level, and the message may be empty but needs
// its separating blank. Unlike the access parser, a trailing line feed makes the line fail here.
TEST(ParseApacheErrorTest, Lines) {
  const std::string good =
      "[Wed Oct 11 14:32:52 2000] [error] [client 127.0.0.1] client denied by server "
      "configuration: /export/home/htdocs/test";
  const Fields want{{"date", "Wed Oct 11 14:32:52 2000"},
                    {"level", "error"},
                    {"client", "127.0.0.1"},
                    {"message", "client denied by server configuration: /export/home/htdocs/test"}};
  CheckCases(ParseApacheError, "invalid apache error log",
             {
                 {"good", good, want},
                 {"empty message",
                  "[d] [l] [client c] ",
                  {{"date", "d"}, {"level", "l"}, {"client", "c"}, {"message", ""}}},
                 {"no client part", "[Wed Oct 11 14:32:52 2000] [error] File does not exist", {}},
                 {"bracket before client", "[d] [error] [pid 12] [client 1.2.3.4] msg", {}},
                 {"line feed in message", "[d] [error] [client 1.2.3.4] one\ntwo", {}},
                 {"trailing line feed", good + "\n", {}},
                 {"leading blank", " " + good, {}},
             });
}

// pid is split out only when the brackets hold digits; otherwise the brackets stay in app. The app
// ends where a colon is followed by a blank, so "a:b: msg" gives app "a:b". A padded day keeps
// both blanks in date. 0xFF bytes are kept as ordinary characters.
TEST(ParseSyslogTest, Lines) {
  const std::string good = "<34>Oct 11 22:14:15 mymachine su: 'su root' failed on /dev/pts/8";
  CheckCases(ParseSyslog, "invalid syslog format",
             {
                 {"without pid",
                  good,
                  {{"priority", "34"},
                   {"date", "Oct 11 22:14:15"},
                   {"hostname", "mymachine"},
                   {"app", "su"},
                   {"message", "'su root' failed on /dev/pts/8"}}},
                 {"with pid and padded day",
                  "<13>Feb  5 17:32:18 host sshd[1234]: Accepted password",
                  {{"priority", "13"},
                   {"date", "Feb  5 17:32:18"},
                   {"hostname", "host"},
                   {"app", "sshd"},
                   {"pid", "1234"},
                   {"message", "Accepted password"}}},
                 {"bracketed non-digits stay in app",
                  "<13>Feb 5 17:32:18 host app[abc]: msg",
                  {{"priority", "13"},
                   {"date", "Feb 5 17:32:18"},
                   {"hostname", "host"},
                   {"app", "app[abc]"},
                   {"message", "msg"}}},
                 {"empty brackets stay in app",
                  "<1>Jan 1 00:00:00 h app[]: m",
                  {{"priority", "1"},
                   {"date", "Jan 1 00:00:00"},
                   {"hostname", "h"},
                   {"app", "app[]"},
                   {"message", "m"}}},
                 {"shortest app that lets the rest match",
                  "<1>Jan 1 00:00:00 h a:b: msg",
                  {{"priority", "1"},
                   {"date", "Jan 1 00:00:00"},
                   {"hostname", "h"},
                   {"app", "a:b"},
                   {"message", "msg"}}},
                 {"stray 0xFF bytes are characters",
                  "<1>Jan 1 00:00:00 h\xff app: bad \xff byte",
                  {{"priority", "1"},
                   {"date", "Jan 1 00:00:00"},
                   {"hostname", "h\xff"},
                   {"app", "app"},
                   {"message", "bad \xff byte"}}},
                 {"trailing line feed", good + "\n", {}},
                 {"numbered version format",
                  "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - msg",
                  {}},
                 {"lowercase month", "<34>oct 11 22:14:15 host su: m", {}},
                 {"two blanks before time", "<34>Oct 11  22:14:15 host su: m", {}},
                 {"leading blank", " " + good, {}},
             });
}

// Runs of blanks and tabs between fields are accepted, and the second field is never reported. The
// referer and user agent are required, while forwarded_for is read only from a quoted string after
// exactly one blank.
TEST(ParseNginxAccessTest, Lines) {
  const std::string good =
      R"(192.168.1.1 - alice [10/Oct/2023:13:55:36 +0000] "GET /index.html HTTP/1.1" 200 612 "-" "Mozilla/5.0")";
  const Fields want{{"ip", "192.168.1.1"},
                    {"remote_user", "alice"},
                    {"date", "10/Oct/2023:13:55:36 +0000"},
                    {"request", "GET /index.html HTTP/1.1"},
                    {"status", "200"},
                    {"bytes", "612"},
                    {"referer", "-"},
                    {"user_agent", "Mozilla/5.0"}};
  Fields forwarded = want;
  // The expected value keeps the comma and blank inside the quotes.
  forwarded["forwarded_for"] = "203.0.113.5, 10.0.0.1";
  CheckCases(ParseNginxAccess, "invalid nginx access log",
             {
                 {"good", good, want},
                 {"forwarded for", good + R"( "203.0.113.5, 10.0.0.1")", forwarded},
                 {"empty forwarded for", good + R"( "")", want},
                 {"forwarded after two blanks is ignored", good + R"(  "1.2.3.4")", want},
                 {"trailing line feed is ignored", good + "\n", want},
                 {"runs of whitespace",
                  "192.168.1.1   x \talice  [10/Oct/2023:13:55:36 +0000]  \"GET /index.html "
                  "HTTP/1.1\"   200\t612 \"-\"  \"Mozilla/5.0\"",
                  want},
                 {"no referer and agent", R"(192.168.1.1 - - [d] "GET / HTTP/1.1" 200 612)", {}},
                 {"empty request", R"(192.168.1.1 - - [d] "" 200 612 "-" "ua")", {}},
                 {"leading blank", " " + good, {}},
             });
}

// The cases show that only blanks, line feeds and carriage returns separate pairs, not tabs. A
// later duplicate key wins, and a bare key gets an empty value. Quoted pieces join with unquoted
// ones inside a value, and backslash escapes act only inside quotes, where \n reads as n. An
// unterminated quote runs to the end of the line. Tokens with no key are dropped.
TEST(ParseLogFmtTest, Rules) {
  const std::vector<std::pair<std::string, Fields>> cases{
      {"", {}},
      {"   \n\r ", {}},
      {"key", {{"key", ""}}},
      {"a=1 a=2", {{"a", "2"}}},
      {"level=info msg=started", {{"level", "info"}, {"msg", "started"}}},
      {R"(a="hello world" b=2)", {{"a", "hello world"}, {"b", "2"}}},
      {R"(a="unterminated b=2 c=3)", {{"a", "unterminated b=2 c=3"}}},
      {"a=1\tb=2", {{"a", "1\tb=2"}}},
      {"a=1\nb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"  a=1    b=2  ", {{"a", "1"}, {"b", "2"}}},
      {R"(a=x"y z"w)", {{"a", "xy zw"}}},
      {R"(a="say \"hi\" \\ \n")", {{"a", R"(say "hi" \ n)"}}},
      {R"(a=x\y)", {{"a", R"(x\y)"}}},
      {R"("k"=v)", {{R"("k")", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a= b=2", {{"a", ""}, {"b", "2"}}},
      {"=foo b=1", {{"b", "1"}}},  // a keyless token's text is dropped
      {"=foo", {}},
      {R"(a="x\)", {{"a", "x"}}},
      {"ключ=значение \xff=\xfe", {{"ключ", "значение"}, {"\xff", "\xfe"}}},
  };
  // A plain loop is used because logfmt succeeds even on input that yields no fields, which
  // CheckCases would read as an expected failure.
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    Result<json::Object> got = ParseLogFmt(line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(ToFields(*got), want);
  }
}

}  // namespace
}  // namespace velkor::proxy
