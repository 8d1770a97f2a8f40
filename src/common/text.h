#pragma once
// Small text helpers shared by configuration and request handling.
#include <string>
#include <string_view>

namespace velkor {

// Removes leading and trailing white space as Unicode defines it (ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view text);

// ASCII case folding: only 'A'-'Z' change; every other byte, UTF-8 included,
// is left as it is.
inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string AsciiLowered(std::string_view text);
// True when a and b are equal with ASCII letters compared without case.
bool EqualsFold(std::string_view a, std::string_view b);
// True when text starts with prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view text, std::string_view prefix);

// Percent-decodes text into *out (replacing what it held): "%41" and "%4a"
// become "A" and "J", "%00" a NUL byte; '+' and every other byte stay as they
// are. False on a '%' not followed by two hex digits (*out is then partial).
bool PercentDecode(std::string_view text, std::string* out);

// text without the '/' characters at its end ("http://h/a//" -> "http://h/a").
std::string_view TrimTrailingSlashes(std::string_view text);

// Host names that a configured value may become part of: one label is ASCII
// letters, digits and '-'; a name is such characters and '.'. Both non-empty.
// They keep "@", "/", ":" and the like out, which would send a request (and
// its credentials) to another host; they do not check label lengths.
bool IsHostLabel(std::string_view text);
bool IsHostName(std::string_view text);

// The URL with any "user:password@" part replaced by "REDACTED@". Every URL
// that reaches a log or an error text passes through here, so credentials
// written into a URL are never shown.
std::string RedactUrl(std::string_view url);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace velkor
