#pragma once
// Small text helpers shared by configuration and request handling.
#include <string>
#include <string_view>

namespace velkor {

// Removes leading and trailing white space as Unicode defines it (ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view text);

// True when text starts with prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view text, std::string_view prefix);

// The URL with any "user:password@" part replaced by "REDACTED@". Every URL
// that reaches a log or an error text passes through here, so credentials
// written into a URL are never shown.
std::string RedactUrl(std::string_view url);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace velkor
