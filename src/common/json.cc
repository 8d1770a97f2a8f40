// JSON reading: RapidJSON's SAX reader in iterative mode, so nesting depth never
// touches the C++ stack, feeding a handler that builds a json::Value tree.
#include "common/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace velkor::json {
namespace {

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Magnitude below 1 for a well-formed JSON number text: decides whether a
// number that does not fit a double underflowed (reads as ±0) or overflowed.
bool BelowOne(const char* s, size_t n) {
  size_t i = (n > 0 && s[0] == '-') ? 1 : 0;
  int64_t int_digits = 0;
  int64_t first_nonzero = -1;  // position among all mantissa digits
  int64_t pos = 0;
  bool in_fraction = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!in_fraction) ++int_digits;
    if (c != '0' && first_nonzero < 0) first_nonzero = pos;
    ++pos;
  }
  if (first_nonzero < 0) return true;  // zero mantissa
  int64_t exp = 0;
  if (i < n) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < n; ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return int_digits - 1 - first_nonzero + exp < 0;
}

// Converts a JSON number text to the correctly rounded double. Underflow gives
// ±0; overflow fails.
std::optional<double> NumberFromText(const char* s, size_t n) {
  double d = 0;
  auto [end, ec] = std::from_chars(s, s + n, d);
  if (ec == std::errc() && end == s + n) return d;
  if (ec == std::errc::result_out_of_range && BelowOne(s, n)) return s[0] == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

// Shared by the tree builder and the validator: depth limit and number checks.
// kBuild selects whether values are materialised.
template <bool kBuild>
class Handler {
 public:
  Handler() {
    if constexpr (kBuild) {
      // Enough for a typical record without regrowing.
      values_.reserve(32);
      keys_.reserve(32);
      order_.reserve(32);
    }
  }

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value(b)); }
  // Numbers arrive through RawNumber (kParseNumbersAsStringsFlag); these exist
  // only to satisfy the handler concept.
  bool Int(int i) { return Add(Value(static_cast<double>(i))); }
  bool Uint(unsigned u) { return Add(Value(static_cast<double>(u))); }
  bool Int64(int64_t i) { return Add(Value(static_cast<double>(i))); }
  bool Uint64(uint64_t u) { return Add(Value(static_cast<double>(u))); }
  bool Double(double d) { return Add(Value(d)); }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::optional<double> d = NumberFromText(s, n);
    if (!d) {
      number_out_of_range_ = true;
      return false;
    }
    return Add(Value(*d));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if constexpr (kBuild) {
      return Add(Value(std::string(s, n)));
    } else {
      return true;
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if constexpr (kBuild) keys_.emplace_back(s, n);
    return true;
  }

  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }

  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    if constexpr (kBuild) {
      const size_t first_key = keys_.size() - count;
      const size_t first_value = values_.size() - count;
      // Sort member positions rather than members; equal keys keep arrival
      // order so the last duplicate can win.
      order_.resize(count);
      for (uint32_t i = 0; i < count; ++i) order_[i] = i;
      auto key = [&](uint32_t i) -> std::string_view { return keys_[first_key + i]; };
      std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
        int c = key(a).compare(key(b));
        return c < 0 || (c == 0 && a < b);
      });
      Object o;
      o.reserve(count);
      for (size_t j = 0; j < count; ++j) {
        uint32_t i = order_[j];
        if (j + 1 < count && key(order_[j + 1]) == key(i)) continue;
        o.AppendUnsorted(std::move(keys_[first_key + i]), std::move(values_[first_value + i]));
      }
      o.Finish();  // already sorted and unique: only checks
      keys_.resize(first_key);
      values_.resize(first_value);
      values_.emplace_back(std::move(o));
    }
    return true;
  }

  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    if constexpr (kBuild) {
      size_t first = values_.size() - count;
      Array a(std::make_move_iterator(values_.begin() + first),
              std::make_move_iterator(values_.end()));
      values_.resize(first);
      values_.emplace_back(std::move(a));
    }
    return true;
  }

  // Back to the state of a new handler, keeping the storage.
  void Reset() {
    depth_ = 0;
    too_deep_ = false;
    number_out_of_range_ = false;
    values_.clear();
    keys_.clear();
  }

  bool too_deep() const { return too_deep_; }
  bool number_out_of_range() const { return number_out_of_range_; }
  Value TakeRoot() { return std::move(values_.back()); }

 private:
  bool Open() {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  bool Add(Value v) {
    if constexpr (kBuild) values_.push_back(std::move(v));
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  bool number_out_of_range_ = false;
  // Finished values and pending member names of all open containers, innermost
  // last; a closing container takes its members off the top, so each
  // container is allocated once at its final size.
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<uint32_t> order_;
};

bool Hex4(std::string_view s, size_t at, unsigned* out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  *out = v;
  return true;
}

// Position of the hex digits of the next \u escape, at or after `from`, that
// names a UTF-16 surrogate outside a valid pair; npos when there is none.
// Backslashes are paired left to right, which matches string escapes in any
// text that is valid at all.
size_t NextLoneSurrogate(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<const char*>(hit) - s.data();
    unsigned cp = 0;
    if (i + 1 >= s.size() || s[i + 1] != 'u' || !Hex4(s, i + 2, &cp)) {
      i += 2;
      continue;
    }
    if (cp < 0xD800 || cp > 0xDFFF) {
      i += 6;
      continue;
    }
    unsigned low = 0;
    if (cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
        Hex4(s, i + 8, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      i += 12;
      continue;
    }
    return i + 2;
  }
  return std::string_view::npos;
}

// A lone surrogate escape decodes to U+FFFD, as conventional decoders do;
// RapidJSON rejects a lone high one and would emit CESU bytes for a lone low
// one, so such escapes are rewritten in a copy first (same length).
std::optional<std::string> PatchLoneSurrogates(std::string_view text) {
  size_t at = NextLoneSurrogate(text, 0);
  if (at == std::string_view::npos) return std::nullopt;
  std::string copy(text);
  while (at != std::string_view::npos) {
    std::memcpy(copy.data() + at, "fffd", 4);
    at = NextLoneSurrogate(copy, at + 4);
  }
  return copy;
}

// Length of a JSON number token at s[i..], 0 when it is not well formed.
size_t NumberTokenLength(std::string_view s, size_t i) {
  size_t start = i;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i - start;
}

// RapidJSON refuses a few in-range numbers (a zero with an exponent above 308,
// 309-digit integers just below the largest double). Rewrites every in-range
// number outside strings as its shortest form padded with blanks, which keeps
// values and validity; used only after such a refusal.
void RewriteNumbers(std::string* text) {
  std::string& s = *text;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t n = NumberTokenLength(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (std::optional<double> d = NumberFromText(s.data() + i, n)) {
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
      size_t len = end - buf;
      if (ec == std::errc() && len <= n) {
        std::memcpy(s.data() + i, buf, len);
        std::memset(s.data() + i + len, ' ', n - len);
      }
    }
    i += n;
  }
}

// A NUL-terminated copy of a text with room behind it: RapidJSON's fast
// string scan (16 bytes at a time, RAPIDJSON_SSE2) works only on a
// NUL-terminated StringStream and reads whole aligned blocks, so up to 15
// bytes past the terminator. Those stay inside this buffer, never past the
// end of someone else's allocation. The copy is cheap beside the reading.
class PaddedText {
 public:
  // Texts longer than this are read where they are (MemoryStream, byte by
  // byte) rather than copied: a large body is not held twice.
  static constexpr size_t kMaxCopy = 256 * 1024;

  char* Copy(std::string_view text) {
    const size_t need = text.size() + 1 + kPadding;
    if (need > capacity_) {
      capacity_ = std::max(need, capacity_ * 2);
      data_ = std::make_unique<char[]>(capacity_);
    }
    std::memcpy(data_.get(), text.data(), text.size());
    std::memset(data_.get() + text.size(), 0, 1 + kPadding);
    return data_.get();
  }

 private:
  static constexpr size_t kPadding = 16;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// RapidJSON's block scan stops at bytes below 0x1A rather than 0x20 (its
// constant is off), so it would let raw 0x1A-0x1F through inside strings,
// which JSON forbids. A text holding any such byte (rare: they are invalid
// everywhere in JSON) is read byte by byte instead.
bool HasLateControlByte(std::string_view text) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1A);
  const __m128i span = _mm_set1_epi8(0x1F - 0x1A);
  for (; text.size() - i >= 16; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // c - 0x1A <= 5, unsigned.
    const __m128i offset = _mm_sub_epi8(s, low);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset)) != 0) return true;
  }
#endif
  for (; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (c >= 0x1A && c <= 0x1F) return true;
  }
  return false;
}

template <unsigned kFlags, typename Stream, typename Handler>
rapidjson::ParseResult ParseStream(Stream& stream, Handler* handler, size_t* consumed) {
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(stream, *handler);
  *consumed = stream.Tell();
  return r;
}

std::string Describe(const rapidjson::ParseResult& r) {
  return std::string("invalid JSON: ") + rapidjson::GetParseError_En(r.Code()) + " at offset " +
         std::to_string(r.Offset());
}

// Runs the reader over text, retrying once with rewritten numbers when
// RapidJSON refused an in-range number. Returns the error text or nothing.
template <bool kBuild>
std::optional<std::string> Run(std::string_view original, Handler<kBuild>* handler,
                               PaddedText* padded) {
  std::optional<std::string> patched = PatchLoneSurrogates(original);
  for (int attempt = 0;; ++attempt) {
    std::string_view text = patched ? std::string_view(*patched) : original;
    size_t consumed = 0;
    rapidjson::ParseResult r;
    if (text.size() <= PaddedText::kMaxCopy && !HasLateControlByte(text)) {
      // In place: strings are decoded inside the copy, which only the
      // handler reads, and each is taken from there at once.
      rapidjson::InsituStringStream stream(padded->Copy(text));
      r = ParseStream<kParseFlags | rapidjson::kParseInsituFlag>(stream, handler, &consumed);
    } else {
      rapidjson::MemoryStream stream(text.data(), text.size());
      r = ParseStream<kParseFlags>(stream, handler, &consumed);
    }
    if (r) {
      // Both streams report a NUL byte as the end; anything after the value is garbage.
      if (consumed != text.size()) return "invalid JSON: unexpected bytes after the value";
      return std::nullopt;
    }
    if (handler->too_deep()) return "invalid JSON: exceeded max depth";
    if (handler->number_out_of_range()) return "invalid JSON: number out of range";
    if (r.Code() != rapidjson::kParseErrorNumberTooBig || attempt > 0) return Describe(r);
    if (!patched) patched.emplace(original);
    RewriteNumbers(&*patched);
    *handler = Handler<kBuild>();
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Handler<true> handler;
  PaddedText padded;
  if (std::optional<std::string> err = Run(text, &handler, &padded)) {
    return Error(std::move(*err));
  }
  return handler.TakeRoot();
}

struct Reader::State {
  Handler<true> handler;
  PaddedText padded;
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

Result<Value> Reader::Parse(std::string_view text) {
  Handler<true>& handler = state_->handler;
  handler.Reset();
  if (std::optional<std::string> err = Run(text, &handler, &state_->padded)) {
    return Error(std::move(*err));
  }
  return handler.TakeRoot();
}

bool IsValid(std::string_view text) {
  Handler<false> handler;
  PaddedText padded;
  return !Run(text, &handler, &padded).has_value();
}

}  // namespace velkor::json
