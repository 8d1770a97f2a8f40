// Line parsers against the bare regex engine on the same lines: each pattern
// parser's ceiling is RE2 matching its pattern with every group captured, the
// least work any parser built on that pattern can do.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <string>
#include <vector>

#include "proxy/engine/parsers.h"

namespace {

using velkor::proxy::ParseApacheAccess;
using velkor::proxy::ParseApacheError;
using velkor::proxy::ParseLogFmt;
using velkor::proxy::ParseNginxAccess;
using velkor::proxy::ParseSyslog;

// Each benchmark cycles through 64 distinct lines, so a parser sees varying field values rather
// than one repeated line.
constexpr int kLines = 64;

// Joins pieces (g++ 12 -O3 warns falsely about chains of string operator+).
std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

std::string N(int i) { return std::to_string(i); }

// Calls make for i = 0 to kLines - 1 and keeps the results in that order.
std::vector<std::string> Lines(std::string (*make)(int)) {
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back(make(i));
  return lines;
}

// For i = 5 this gives 10.5.42.15. The second octet cycles through 0 to 6, and the last is i * 3
// modulo 250.
std::string Ip(int i) { return Cat({"10.", N(i % 7), ".42.", N(i * 3 % 250)}); }

std::string ApacheAccessLine(int i) {
  // Combined-log shape with user, time, request, status, size, referrer and agent. For i = 2 the
  // user is user2, the seconds 12, the path /api/v1/items/34 and the size 1026.
  return Cat({Ip(i), " - user", N(i), " [10/Oct/2023:13:55:", N(10 + i % 50),
              " +0000] \"GET /api/v1/items/", N(i * 17), "?page=2 HTTP/1.1\" 200 ",
              N(1000 + i * 13),
              " \"https://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux x86_64) "
              "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\""});
}

std::string ApacheErrorLine(int i) {
  // Bracketed time, level and client address, then the message, matching the four groups of
  // kApacheError.
  return Cat({"[Wed Oct 11 14:32:", N(10 + i % 50), " 2023] [error] [client ", Ip(i),
              "] File does not exist: /var/www/html/favicon", N(i),
              ".ico, referer: https://www.example.com/index.html"});
}

std::string SyslogLine(int i) {
  // Priority i % 191 stays within 0 to 190. The process id in brackets fills kSyslog's optional
  // fifth group.
  return Cat({"<", N(i % 191), ">Oct 11 22:14:", N(10 + i % 50), " web-", N(i % 9), " sshd[",
              N(1000 + i), "]: Accepted publickey for deploy from ", Ip(i), " port ", N(40000 + i),
              " ssh2: RSA SHA256:abcdefghijklmnop"});
}

std::string NginxLine(int i) {
  // Ends with a third quoted field, which fills kNginx's optional ninth group.
  return Cat({Ip(i), " - - [10/Oct/2023:13:55:", N(10 + i % 50), " +0000] \"POST /api/v2/orders/",
              N(i * 31), " HTTP/1.1\" 201 ", N(512 + i), " \"-\" \"okhttp/4.12.0\" \"203.0.113.",
              N(i), "\""});
}

std::string LogFmtLine(int i) {
  // No ceiling benchmark uses these lines, since no pattern is defined for them.
  return Cat({"time=2023-10-11T22:14:", N(10 + i % 50),
              "Z level=info msg=\"request completed\" method=GET path=/api/v1/items/", N(i * 17),
              " status=200 duration_ms=", N(i % 97), " user_id=u-", N(12345 + i), " ip=", Ip(i)});
}

template <typename Parse>
void RunParser(benchmark::State& state, const std::vector<std::string>& lines, Parse parse) {
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    auto record = parse(line);
    // A line the parser rejects stops the run with an error instead of timing a failing path.
    if (!record.ok()) state.SkipWithError("line did not parse");
    benchmark::DoNotOptimize(record);
    bytes += line.size();
  }
  // Items are lines, so the items rate is lines per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// RE2 matching the same pattern, every group captured into a StringPiece.
void RunCeiling(benchmark::State& state, const std::vector<std::string>& lines,
                const char* pattern) {
  RE2::Options options;
  // Latin-1 encoding makes RE2 treat each byte as one character instead of decoding UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(pattern, options);
  const int groups = re.NumberOfCapturingGroups();
  // Fixed room for 10 groups, so a pattern must have no more than 10 capturing groups. The largest
  // here, kApacheAccess and kNginx, have 9.
  std::array<re2::StringPiece, 10> pieces;
  std::array<RE2::Arg, 10> args;
  std::array<const RE2::Arg*, 10> arg_ptrs;
  for (int g = 0; g < groups; ++g) {
    // Each argument captures its group into the matching piece, which points into the line without
    // copying.
    args[g] = RE2::Arg(&pieces[g]);
    arg_ptrs[g] = &args[g];
  }
  size_t bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    // Every pattern starts with ^, so a partial match still begins at the start of the line.
    // kApacheAccess and kNginx have no $, so text after their last group is allowed.
    if (!RE2::PartialMatchN(line, re, arg_ptrs.data(), groups)) {
      state.SkipWithError("line did not match");
    }
    // Keeps the captured pieces observable, so the match is not optimized away.
    benchmark::DoNotOptimize(pieces);
    bytes += line.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Seven required groups plus an optional referrer and agent pair, nine in all.
constexpr char kApacheAccess[] =
    R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+)(?: "([^"]*)" "([^"]*)")?)re";
// Four groups, the last taking the rest of the line.
constexpr char kApacheError[] = R"re(^\[([^\]]+)\] \[([^\]]+)\] \[client ([^\]]+)\] (.*)$)re";
// Six groups: priority, timestamp, host, program, optional pid and message. \S+? is lazy, so the
// program stops before the bracketed pid instead of swallowing it.
constexpr char kSyslog[] =
    R"re(^<(\d+)>([A-Z][a-z]{2}\s+\d+\s\d+:\d+:\d+)\s(\S+)\s(\S+?)(?:\[(\d+)\])?:\s(.*)$)re";
// Eight required groups, with the second field skipped uncaptured, and an optional ninth quoted
// field.
constexpr char kNginx[] =
    R"re(^(\S+)\s+\S+\s+(\S+)\s+\[([^\]]+)\]\s+"([^"]+)"\s+(\S+)\s+(\S+)\s+"([^"]*)"\s+"([^"]*)"(?: "([^"]*)")?)re";

void BM_ApacheAccess(benchmark::State& s) {
  RunParser(s, Lines(ApacheAccessLine), ParseApacheAccess);
}
void BM_ApacheAccessCeiling(benchmark::State& s) {
  RunCeiling(s, Lines(ApacheAccessLine), kApacheAccess);
}
void BM_ApacheError(benchmark::State& s) { RunParser(s, Lines(ApacheErrorLine), ParseApacheError); }
void BM_ApacheErrorCeiling(benchmark::State& s) {
  RunCeiling(s, Lines(ApacheErrorLine), kApacheError);
}
void BM_Syslog(benchmark::State& s) { RunParser(s, Lines(SyslogLine), ParseSyslog); }
void BM_SyslogCeiling(benchmark::State& s) { RunCeiling(s, Lines(SyslogLine), kSyslog); }
void BM_NginxAccess(benchmark::State& s) { RunParser(s, Lines(NginxLine), ParseNginxAccess); }
void BM_NginxAccessCeiling(benchmark::State& s) { RunCeiling(s, Lines(NginxLine), kNginx); }
void BM_LogFmt(benchmark::State& s) { RunParser(s, Lines(LogFmtLine), ParseLogFmt); }

BENCHMARK(BM_ApacheAccess);
BENCHMARK(BM_ApacheAccessCeiling);
BENCHMARK(BM_ApacheError);
BENCHMARK(BM_ApacheErrorCeiling);
BENCHMARK(BM_Syslog);
BENCHMARK(BM_SyslogCeiling);
BENCHMARK(BM_NginxAccess);
BENCHMARK(BM_NginxAccessCeiling);
BENCHMARK(BM_LogFmt);

}  // namespace
