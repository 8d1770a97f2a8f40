/*
 * Byte-level text helpers: white-space trimming that decodes UTF-8 only as far as white space
 * needs, ASCII-only case folding, strict percent decoding, host character checks, credential
 * redaction in URLs and a comparison with no early exit. TrimSpace scans forward from the front
 * with DecodeForward, and backward from the end with SpaceBefore.
 */
#include "common/text.h"

#include <cstddef>
#include <cstdint>

namespace velkor {
namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune starting at text[i] (only the forms white space can take:
// one to three bytes). Returns its length, or 0 when it is not such a rune.
size_t DecodeForward(std::string_view text, size_t i, uint32_t* rune) {
  // b reads a byte as unsigned, so the mask tests work whatever the signedness of char.
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (b(i + 1) & 0xC0) == 0x80) {
    *rune = (uint32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F);
    // Two-byte forms below 0x80 are overlong encodings, so they are rejected.
    return *rune >= 0x80 ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < text.size() && (b(i + 1) & 0xC0) == 0x80 &&
      (b(i + 2) & 0xC0) == 0x80) {
    *rune = (uint32_t{c} & 0x0F) << 12 | (uint32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F);
    return *rune >= 0x800 ? 3 : 0;
  }
  return 0;
}

// Length of a white-space rune ending at text[end - 1], or 0.
size_t SpaceBefore(std::string_view text, size_t end) {
  // Tries start offsets one, two and three bytes back, and the first that decodes exactly up to
  // end decides. For C2 A0 (U+00A0) at the end, one byte back fails and two bytes back succeeds.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    uint32_t rune = 0;
    if (DecodeForward(text, end - len, &rune) == len) return IsSpaceRune(rune) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    uint32_t rune = 0;
    size_t len = DecodeForward(text, start, &rune);
    if (len == 0 || !IsSpaceRune(rune)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    size_t len = SpaceBefore(text, end);
    // Keeps the trailing scan from reaching back past what the leading scan kept.
    if (len == 0 || end - len < start) break;
    end -= len;
  }
  return text.substr(start, end - start);
}

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsFold(text.substr(0, prefix.size()), prefix);
}

bool PercentDecode(std::string_view text, std::string* out) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // A '%' needs two more bytes: for "%4", i + 2 equals the size of 2, so decoding fails.
    if (i + 2 >= text.size()) return false;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Example: "%4a" gives hi 4 and lo 10, so the byte is 0x4A.
    out->push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// Every trailing slash goes, so "/" becomes empty.
std::string_view TrimTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

namespace {

bool IsHostChars(std::string_view text, bool dots) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || (dots && c == '.');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsHostLabel(std::string_view text) { return IsHostChars(text, false); }
bool IsHostName(std::string_view text) { return IsHostChars(text, true); }

std::string RedactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the URL.
  // Without a scheme it starts at 0.
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(0, end).rfind('@');
  // An '@' before the authority is not part of credentials, so the URL is returned unchanged.
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out += "REDACTED";
  out += url.substr(at);
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The volatile accumulator and a loop over every byte, with no early exit, keep the time
  // independent of where the strings differ.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace velkor
