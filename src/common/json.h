#pragma once
// JSON reading and writing with the agent's conventions.
//
// Reading: RapidJSON SAX in iterative mode, so nesting never uses the C++ stack.
// Up to 10,000 levels of objects/arrays; deeper is invalid. Bytes that are not
// valid UTF-8 are accepted inside strings. Numbers become correctly rounded
// doubles; out-of-range numbers and trailing non-blank bytes are invalid.
//
// Writing: compact; object keys in ascending byte order at every level;
// "<" ">" "&" as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8
// written as U+FFFD; numbers in the shortest form that reads back as the same
// double, exponent form from 1e21 up and below 1e-6 (1e+21, 1e-7).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"

namespace velkor::json {

inline constexpr int kMaxDepth = 10000;

// Parses one JSON text (surrounding white space allowed).
Result<Value> Parse(std::string_view text);

// Parse for many texts in a row (the records of one body): the working storage
// is kept from one text to the next. One thread at a time.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Result<Value> Parse(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `text` is exactly one valid JSON value (same rules as Parse),
// without building it.
bool IsValid(std::string_view text);

// One step on the way from the root to a value: a member's name in an object,
// or a position (from 0) in an array.
struct PathStep {
  bool in_array = false;
  size_t index = 0;  // when in_array
  std::string key;   // otherwise
};

// A number's literal as it stands in the text, and where it stands. Values
// hold doubles only, so 5, 5.0 and 5e0 read the same; a reader that must tell
// them apart asks for the literals.
struct NumberLiteral {
  std::vector<PathStep> path;
  std::string_view text;  // points into the parsed text
};

// Parse that also lists every number's literal in the order of the text, the
// numbers of duplicate keys included (the tree holds the last of those).
// *numbers is replaced.
Result<Value> Parse(std::string_view text, std::vector<NumberLiteral>* numbers);

// Where one element of an array stands: text.substr(offset, size), without
// the white space around it.
struct ElementSpan {
  uint32_t offset;
  uint32_t size;
};

// Bits of the `kinds` argument below.
constexpr unsigned KindBit(Type t) { return 1u << static_cast<unsigned>(t); }

// IsValid that, when the text is an array, also lists the spans of its
// elements of the kinds in `kinds` (KindBit bits), in order, as the one
// validating pass meets them: callers cut the array without scanning it again.
// *elements is replaced; it is meaningful only when true is returned. Texts of
// 4 GiB or more are refused.
bool IsValid(std::string_view text, unsigned kinds, std::vector<ElementSpan>* elements);

// Appends the encoding of v to *out.
void Write(const Value& v, std::string* out);
std::string Write(const Value& v);
// Same for an object held outside a Value (no copy needed).
void Write(const Object& o, std::string* out);

// Appends s as a JSON string literal (with quotes), applying the escaping rules.
void WriteString(std::string_view s, std::string* out);
// Appends the JSON form of a number (non-finite numbers are written as null:
// JSON cannot hold them and a decoded value never is one).
void WriteNumber(double d, std::string* out);

// Writes one object whose members appear in the order they are added, for
// wire forms with a fixed member order (a json::Object is always sorted). The
// constructor appends '{', Close() the '}'; nested values go through Key().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member (comma, key, colon); the caller then appends its value.
  std::string* Key(std::string_view key);
  void String(std::string_view key, std::string_view value);
  void Number(std::string_view key, double value);
  // Exact integers: 64-bit counters can exceed a double's integer range.
  void Integer(std::string_view key, int64_t value);
  void Unsigned(std::string_view key, uint64_t value);
  void Close() { out_->push_back('}'); }

 private:
  std::string* out_;
  bool first_ = true;
};

// The Go "%v"-style text of a number used by filters: e-form when the decimal
// exponent is < -4 or >= 6, with at least two exponent digits (1e+06, 1e-05).
std::string NumberText(double d);

}  // namespace velkor::json
