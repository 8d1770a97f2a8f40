/*
 * Turns one message text into a record of string fields. Four fixed regular expressions, compiled
 * once into a shared LinePatterns by the first Patterns() call, are paired with tables that map
 * each JSON key to a capture group; MatchFields runs a pattern and appends the groups in table
 * order. NormalizeParser maps a configured name to its ParserKind, and ParseLogFmt splits
 * key=value pairs in one pass over the characters.
 */
#include "proxy/engine/parsers.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <span>
#include <string>

#include "common/built_in_pattern.h"
#include "common/text.h"

namespace velkor::proxy {
namespace {

// Latin-1 makes every byte one character, so a stray non-UTF-8 byte still
// matches ".", "\S" and "[^\]]" as a replacement character would.
RE2::Options LineOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The members are built when Patterns() first constructs its static, which C++ does once even when
// several threads arrive together.
struct LinePatterns {
  const std::unique_ptr<RE2> apache_access = CompileBuiltInPattern(
      R"re(^(\S+) (\S+) (\S+) \[([^\]]+)\] "([^"]+)" (\S+) (\S+)(?: "([^"]*)" "([^"]*)")?)re",
      LineOptions());
  const std::unique_ptr<RE2> apache_error = CompileBuiltInPattern(
      R"re(^\[([^\]]+)\] \[([^\]]+)\] \[client ([^\]]+)\] (.*)$)re", LineOptions());
  // On "<34>Oct 11 22:14:15 host1 su: 'su root' failed" this gives priority 34, date "Oct 11
  // 22:14:15", hostname host1, app su and message "'su root' failed"; the app group is lazy, so a
  // "[123]" after it goes to the pid group.
  const std::unique_ptr<RE2> syslog = CompileBuiltInPattern(
      R"re(^<(\d+)>([A-Z][a-z]{2}\s+\d+\s\d+:\d+:\d+)\s(\S+)\s(\S+?)(?:\[(\d+)\])?:\s(.*)$)re",
      LineOptions());
  // The second field is matched but not captured, so group 2 is the remote user and there are nine
  // groups in all.
  const std::unique_ptr<RE2> nginx_access = CompileBuiltInPattern(
      R"re(^(\S+)\s+\S+\s+(\S+)\s+\[([^\]]+)\]\s+"([^"]+)"\s+(\S+)\s+(\S+)\s+"([^"]*)"\s+"([^"]*)"(?: "([^"]*)")?)re",
      LineOptions());
};

const LinePatterns& Patterns() {
  static const LinePatterns patterns;
  return patterns;
}

struct Field {
  std::string_view key;
  int group;
  bool only_when_non_empty = false;
};

// Each table lists its keys in ascending byte order, so the object is built
// by appending without a sort.
constexpr std::array<Field, 9> kApacheAccessFields{{{"authuser", 3},
                                                    {"bytes", 7},
                                                    {"date", 4},
                                                    {"ident", 2},
                                                    {"ip", 1},
                                                    {"referer", 8},
                                                    {"request", 5},
                                                    {"status", 6},
                                                    {"user_agent", 9}}};
constexpr std::array<Field, 4> kApacheErrorFields{
    {{"client", 3}, {"date", 1}, {"level", 2}, {"message", 4}}};
constexpr std::array<Field, 6> kSyslogFields{
    {{"app", 4}, {"date", 2}, {"hostname", 3}, {"message", 6}, {"pid", 5, true}, {"priority", 1}}};
constexpr std::array<Field, 9> kNginxAccessFields{{{"bytes", 6},
                                                   {"date", 3},
                                                   {"forwarded_for", 9, true},
                                                   {"ip", 1},
                                                   {"referer", 7},
                                                   {"remote_user", 2},
                                                   {"request", 4},
                                                   {"status", 5},
                                                   {"user_agent", 8}}};

// The largest group count of the patterns; groups holds one more slot, for the whole match at
// index 0.
constexpr int kMaxGroups = 9;

// First match in the text; a group that took no part yields "".
Result<json::Object> MatchFields(const RE2& re, std::string_view line,
                                 std::span<const Field> fields, const char* error) {
  std::array<re2::StringPiece, kMaxGroups + 1> groups;
  const int count = re.NumberOfCapturingGroups() + 1;
  // The search is unanchored, but every pattern begins with ^, so the match starts at the first
  // character; the access patterns have no $, so text after their last field is ignored.
  if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), count)) {
    return Error(error);
  }
  json::Object record;
  record.reserve(fields.size());
  for (const Field& field : fields) {
    const re2::StringPiece& text = groups[field.group];
    // Only marked fields are left out when empty; an unmatched optional group in any other field
    // is stored as an empty string.
    if (field.only_when_non_empty && text.empty()) continue;
    record.AppendUnsorted(std::string(field.key),
                          json::Value(std::string(text.data(), text.size())));
  }
  return record;
}

}  // namespace

// Constructing the static compiles all four patterns, and the reference is discarded.
void CompileLinePatterns() { Patterns(); }

ParserKind NormalizeParser(std::string_view name) {
  struct Known {
    std::string_view name;
    ParserKind kind;
  };
  static constexpr Known kKnown[] = {
      {"raw", ParserKind::kRaw},
      {"json", ParserKind::kJson},
      {"logfmt", ParserKind::kLogfmt},
      {"apache_access", ParserKind::kApacheAccess},
      {"apache_error", ParserKind::kApacheError},
      {"syslog", ParserKind::kSyslog},
      {"nginx_access", ParserKind::kNginxAccess},
  };
  // Compared byte by byte as if lowered and with "_" for blanks, so no
  // normalised copy is made.
  auto same = [](std::string_view configured, std::string_view known) {
    // A length mismatch rules a name out at once; otherwise "Apache Access" lowers to
    // "apache_access" and selects kApacheAccess.
    if (configured.size() != known.size()) return false;
    for (size_t i = 0; i < known.size(); ++i) {
      char c = AsciiLower(configured[i]);
      if (c == ' ') c = '_';
      if (c != known[i]) return false;
    }
    return true;
  };
  for (const Known& known : kKnown) {
    if (same(name, known.name)) return known.kind;
  }
  return ParserKind::kNone;
}

Result<json::Object> ParseApacheAccess(std::string_view line) {
  return MatchFields(*Patterns().apache_access, line, kApacheAccessFields,
                     "invalid apache access log");
}

Result<json::Object> ParseApacheError(std::string_view line) {
  return MatchFields(*Patterns().apache_error, line, kApacheErrorFields,
                     "invalid apache error log");
}

Result<json::Object> ParseSyslog(std::string_view line) {
  return MatchFields(*Patterns().syslog, line, kSyslogFields, "invalid syslog format");
}

Result<json::Object> ParseNginxAccess(std::string_view line) {
  return MatchFields(*Patterns().nginx_access, line, kNginxAccessFields,
                     "invalid nginx access log");
}

Result<json::Object> ParseLogFmt(std::string_view line) {
  json::Object record;
  std::string key;
  std::string value;
  bool in_value = false;
  bool in_quotes = false;
  bool escape_pending = false;
  auto store = [&] {
    // Of repeated keys the last one wins (Finish keeps the last).
    record.AppendUnsorted(std::move(key), json::Value(std::move(value)));
    key.clear();
    value.clear();
  };
  for (const char c : line) {
    // Inside quotes a backslash takes the next character literally: msg="a \"b\"" gives msg the
    // text a "b".
    if (escape_pending) {
      value.push_back(c);
      escape_pending = false;
    } else if (c == '\\' && in_quotes) {
      escape_pending = true;
    } else if (c == '"') {
      // Quotes only delimit a value and are never stored, but a quote before the = becomes part of
      // the key.
      if (in_value) {
        in_quotes = !in_quotes;
      } else {
        key.push_back(c);
      }
    } else if (c == '=' && !in_value) {
      in_value = true;
    } else if ((c == ' ' || c == '\n' || c == '\r') && !in_quotes) {
      if (!key.empty()) {
        store();
      } else {
        value.clear();  // a keyless token's text is dropped here
      }
      in_value = false;
    } else if (in_value) {
      value.push_back(c);
    } else {
      key.push_back(c);
    }
  }
  // The last pair has no separator after it. An unclosed quote keeps the rest of the line, so a="x
  // y gives a the value "x y".
  if (!key.empty()) store();
  record.Finish();
  return record;
}

}  // namespace velkor::proxy
