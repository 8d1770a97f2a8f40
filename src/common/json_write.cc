// JSON writing: compact output appended to one string, no allocation per value.
// Nesting is walked with an explicit stack so 10,000-level values are safe on
// any thread.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json.h"
#include "common/small_stack.h"

namespace velkor::json {
namespace {

// ASCII bytes copied unchanged; everything else is escaped or checked.
constexpr std::array<bool, 128> MakeSafeTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

// Position of the first byte at or after `i` that is not copied unchanged
// (n when there is none). Log text is mostly plain ASCII, so whole 16-byte
// blocks are tested at once where SSE2 is there.
size_t SkipSafe(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (n - i >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i unsafe = _mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash));
    unsafe =
        _mm_or_si128(unsafe, _mm_or_si128(_mm_cmpeq_epi8(s, less), _mm_cmpeq_epi8(s, greater)));
    unsafe = _mm_or_si128(unsafe, _mm_cmpeq_epi8(s, amp));
    // Below 0x20: max(s, 0x1F) == 0x1F, unsigned.
    unsafe = _mm_or_si128(unsafe, _mm_cmpeq_epi8(_mm_max_epu8(s, control_max), control_max));
    // Bytes from 0x80 have their top bit set.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(unsafe) | _mm_movemask_epi8(s));
    if (mask != 0) return i + std::countr_zero(mask);
    i += 16;
  }
#endif
  while (i < n && p[i] < 0x80 && kSafe[p[i]]) ++i;
  return i;
}

// Length of the valid UTF-8 sequence starting with a byte >= 0x80, or 0 when
// it is not valid (overlong forms, surrogates, above U+10FFFF, truncated).
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(1) ? 2 : 0;
  if (b < 0xF0) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b < 0xF5) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The shortest decimal digits that read back as d (d finite, not zero), with
// the decimal exponent of the first digit: d = 0.d1d2... * 10^(exponent + 1).
struct ShortestDigits {
  bool negative = false;
  char digits[20];
  int count = 0;
  int exponent = 0;
};

ShortestDigits Shortest(double d) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;  // 40 bytes always suffice
  ShortestDigits r;
  const char* p = buf;
  if (*p == '-') {
    r.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') r.digits[r.count++] = *p;
  }
  ++p;  // 'e'
  bool negative_exponent = *p == '-';
  ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  r.exponent = negative_exponent ? -e : e;
  return r;
}

// d.ddd then e, the sign and at least min_exponent_digits digits.
void AppendExponentForm(const ShortestDigits& s, int min_exponent_digits, std::string* out) {
  if (s.negative) out->push_back('-');
  out->push_back(s.digits[0]);
  if (s.count > 1) {
    out->push_back('.');
    out->append(s.digits + 1, s.count - 1);
  }
  out->push_back('e');
  out->push_back(s.exponent < 0 ? '-' : '+');
  int e = std::abs(s.exponent);
  if (e < 10 && min_exponent_digits >= 2) out->push_back('0');
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, e);
  (void)ec;
  out->append(buf, end);
}

// Plain digits without exponent, trailing zeros only where the integer part needs them.
void AppendPlainForm(const ShortestDigits& s, std::string* out) {
  if (s.negative) out->push_back('-');
  int e = s.exponent;
  if (e < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-e - 1), '0');
    out->append(s.digits, s.count);
  } else if (e >= s.count - 1) {
    out->append(s.digits, s.count);
    out->append(static_cast<size_t>(e - (s.count - 1)), '0');
  } else {
    out->append(s.digits, e + 1);
    out->push_back('.');
    out->append(s.digits + e + 1, s.count - e - 1);
  }
}

// Integral values of moderate size, the common case in logs, skip the digit search.
bool AppendSmallInteger(double d, double limit, std::string* out) {
  if (!(d > -limit && d < limit)) return false;
  auto i = static_cast<int64_t>(d);
  if (static_cast<double>(i) != d) return false;
  if (i == 0 && std::signbit(d)) {
    out->append("-0");
    return true;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out->append(buf, end);
  return true;
}

// Writes a scalar, or opens a container; returns true when a non-empty
// container was opened and its members still have to be written.
bool WriteOpen(const Value& v, std::string* out) {
  switch (v.type()) {
    case Type::kNull:
      out->append("null");
      return false;
    case Type::kBool:
      out->append(v.AsBool() ? "true" : "false");
      return false;
    case Type::kNumber:
      WriteNumber(v.AsNumber(), out);
      return false;
    case Type::kString:
      WriteString(v.AsString(), out);
      return false;
    case Type::kArray:
      if (v.AsArray().empty()) {
        out->append("[]");
        return false;
      }
      out->push_back('[');
      return true;
    case Type::kObject:
      if (v.AsObject().empty()) {
        out->append("{}");
        return false;
      }
      out->push_back('{');
      return true;
  }
  return false;
}

}  // namespace

void WriteString(std::string_view s, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out->append(s.data() + start, i - start); };
  while (true) {
    i = SkipSafe(p, i, n);
    if (i >= n) break;
    unsigned char b = p[i];
    if (b < 0x80) {
      flush();
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default: {  // other control characters and < > &
          const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out->append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out->push_back('"');
}

void WriteNumber(double d, std::string* out) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  if (AppendSmallInteger(d, 1e15, out)) return;
  ShortestDigits s = Shortest(d);
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    AppendExponentForm(s, 1, out);
  } else {
    AppendPlainForm(s, out);
  }
}

std::string NumberText(double d) {
  std::string out;
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (AppendSmallInteger(d, 1e6, &out)) return out;
  ShortestDigits s = Shortest(d);
  if (s.exponent < -4 || s.exponent >= 6) {
    AppendExponentForm(s, 2, &out);
  } else {
    AppendPlainForm(s, &out);
  }
  return out;
}

void Write(const Value& root, std::string* out) {
  if (!WriteOpen(root, out)) return;
  struct Frame {
    const Value* container;
    size_t next;
  };
  SmallStack<Frame, 32> stack;
  stack.push({&root, 0});
  while (!stack.empty()) {
    Frame& f = stack.top();
    const Value* child;
    if (f.container->IsArray()) {
      const Array& a = f.container->AsArray();
      if (f.next == a.size()) {
        out->push_back(']');
        stack.pop();
        continue;
      }
      if (f.next > 0) out->push_back(',');
      child = &a[f.next++];
    } else {
      const Object& o = f.container->AsObject();
      if (f.next == o.size()) {
        out->push_back('}');
        stack.pop();
        continue;
      }
      if (f.next > 0) out->push_back(',');
      const Object::Member& m = *(o.begin() + f.next++);
      WriteString(m.first, out);
      out->push_back(':');
      child = &m.second;
    }
    if (WriteOpen(*child, out)) stack.push({child, 0});
  }
}

void Write(const Object& o, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const Object::Member& m : o) {
    if (!first) out->push_back(',');
    first = false;
    WriteString(m.first, out);
    out->push_back(':');
    Write(m.second, out);
  }
  out->push_back('}');
}

std::string Write(const Value& v) {
  std::string out;
  Write(v, &out);
  return out;
}

}  // namespace velkor::json
