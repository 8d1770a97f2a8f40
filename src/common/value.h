#pragma once
// The JSON value that records, configurations and answers are made of:
// null, bool, number (always a double), string (bytes; UTF-8 expected, not
// enforced), array, object.
//
// Objects keep their members sorted by key (byte order) with unique keys, so
// lookups are binary searches and the writer emits keys in the required order
// without sorting. Values own their children; copies are deep.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::json {

class Value;
using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The member `key` when it is a string; nullptr when absent or another type.
  // Defined below Value.
  const std::string* GetString(std::string_view key) const;
  // The same as text: "" when absent or another type.
  std::string_view StringOrEmpty(std::string_view key) const;
  // Inserts or overwrites; returns the stored value.
  Value& Set(std::string_view key, Value value);
  // Returns the member, inserting null when absent.
  Value& operator[](std::string_view key);
  // Removes the member; false when it was absent.
  bool Erase(std::string_view key);

  // Defined below Value: clang needs Member complete to instantiate them.
  size_t size() const;
  bool empty() const;
  void clear();
  void reserve(size_t n);
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // For decoders: append members in arrival order, then call Finish() once to
  // sort them; of duplicate keys the last one wins.
  void AppendUnsorted(std::string key, Value value);
  void Finish();

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(int i) : v_(static_cast<double>(i)) {}       // NOLINT
  Value(int64_t i) : v_(static_cast<double>(i)) {}   // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  // Copy, comparison and destruction walk the tree with an explicit stack, so
  // a value nested 10,000 levels deep is safe on any thread.
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  // Safe when `other` lives inside this value (v = std::move(v.AsArray()[0])).
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      auto taken = std::move(other.v_);
      v_ = std::move(taken);
    }
    return *this;
  }
  ~Value() {
    if (HasChildren()) ReleaseChildren();
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // Accessors require the matching type.
  bool AsBool() const { return std::get<bool>(v_); }
  double AsNumber() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // Typed lookups that tolerate any type: nullptr unless this is an object
  // holding `key` with the asked type.
  const Value* Get(std::string_view key) const {
    return IsObject() ? AsObject().Find(key) : nullptr;
  }
  const std::string* GetString(std::string_view key) const {
    return IsObject() ? AsObject().GetString(key) : nullptr;
  }
  std::string_view StringOrEmpty(std::string_view key) const {
    const std::string* s = GetString(key);
    return s ? std::string_view(*s) : std::string_view();
  }

  bool operator==(const Value& other) const;

 private:
  bool HasChildren() const {
    if (const Array* a = std::get_if<Array>(&v_)) return !a->empty();
    if (const Object* o = std::get_if<Object>(&v_)) return !o->empty();
    return false;
  }
  void ReleaseChildren() noexcept;
  void CopyFrom(const Value& other);

  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// The value's kind as error messages name it: "null", "a boolean", "a number",
// "a string", "an array" or "an object".
const char* TypePhrase(const Value& v);
// The bare word for it, as decoders that answer in a fixed wire wording use:
// "null", "bool", "number", "string", "array" or "object".
const char* TypeName(const Value& v);

inline const std::string* Object::GetString(std::string_view key) const {
  const Value* v = Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}
inline std::string_view Object::StringOrEmpty(std::string_view key) const {
  const std::string* s = GetString(key);
  return s ? std::string_view(*s) : std::string_view();
}
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }

}  // namespace velkor::json
