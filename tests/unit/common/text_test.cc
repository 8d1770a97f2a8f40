/*
 * Table-driven checks of the text helpers: percent decoding of paths, ASCII-only case folding and
 * comparison, trailing-slash trimming and host name checks. Each test is self-contained and shares
 * no state.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndRefusesMalformedOnes) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // nullopt: refused
  };
  // A '%' must be followed by two hex digits, in either case, or the whole input is refused;
  // "%%41" fails because the first '%' is followed by "%4".
  const Case cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},  // '+' is not a space in a path
      {"%2B", "+"},
      {"%2F%2f", "//"},
      {"x%00y", std::string("x\0y", 3)},
      {"%c3%a9", "\xc3\xa9"},
      {"%", std::nullopt},
      {"ab%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%g4", std::nullopt},
      {"%%41", std::nullopt},
      {"% 41", std::nullopt},
  };
  for (const Case& c : cases) {
    // out starts non-empty, so a decode that appended to it instead of replacing it would fail the
    // comparison; after a refusal its content is not checked.
    std::string out = "left over";
    bool ok = PercentDecode(c.in, &out);
    EXPECT_EQ(ok, c.want.has_value()) << c.in;
    // The c.want test only guards the dereference; a mismatch in ok has already failed the EXPECT
    // above.
    if (ok && c.want) {
      EXPECT_EQ(out, *c.want) << c.in;
    }
  }
}

TEST(AsciiFoldTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLowered("Content-TYPE: A/z @[`{"), "content-type: a/z @[`{");
  // UTF-8 capitals (É, KELVIN SIGN) are bytes above 0x7F and stay as they are.
  EXPECT_EQ(AsciiLowered("\xc3\x89\xe2\x84\xaa"), "\xc3\x89\xe2\x84\xaa");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Each pair is also checked with its sides swapped. '@' and '`', and '[' and '{', differ only in
  // the 0x20 bit, so a fold that flipped that bit without first checking for a letter would call
  // them equal.
  const Case cases[] = {
      {"", "", true},         {"Application/JSON", "application/json", true},
      {"abc", "abcd", false}, {"@", "`", false},  // 0x40 and 0x60 differ by 32 but are not letters
      {"[", "{", false},      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualsFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  // The prefix is folded as well, and a subject shorter than the prefix gives false.
  EXPECT_TRUE(HasPrefixFold("Bearer abc", "bEARER "));
  EXPECT_FALSE(HasPrefixFold("Bear", "bearer"));
}

TEST(TrimTrailingSlashesTest, RemovesEverySlashAtTheEndOnly) {
  // Only the run of slashes at the end is removed, so the "//" after the scheme stays; an
  // all-slash input becomes empty.
  EXPECT_EQ(TrimTrailingSlashes("http://h/a//"), "http://h/a");
  EXPECT_EQ(TrimTrailingSlashes("http://h/a"), "http://h/a");
  EXPECT_EQ(TrimTrailingSlashes("///"), "");
  EXPECT_EQ(TrimTrailingSlashes(""), "");
}

TEST(HostNameTest, AcceptsOnlyLetterDigitDashAndDotForNames) {
  struct Case {
    std::string_view text;
    bool label, name;
  };
  // A label has no dot, while a name may be dot-separated labels; a path, user info, port, space,
  // underscore, non-ASCII byte or empty text is refused by both.
  const Case cases[] = {
      {"eu-west-1", true, true},
      {"datadoghq.eu", false, true},
      {"US5.Datadoghq.com", false, true},
      {"", false, false},
      {"evil.com/x", false, false},
      {"user@evil.com", false, false},
      {"host:443", false, false},
      {"a b", false, false},
      {"h_1", false, false},
      {"caf\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHostLabel(c.text), c.label) << c.text;
    EXPECT_EQ(IsHostName(c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace velkor
