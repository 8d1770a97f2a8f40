/*
 * Implements the sorted Object and the deep operations of Value. Object keeps members_ sorted by
 * key, so each lookup, insert and erase starts with lower_bound; decoders append freely and Finish
 * restores the order. Value's copy, equality and teardown walk the tree with a SmallStack of
 * frames. Each frame holds a container and the index of its next child, so depth costs heap
 * memory, not call stack.
 */
#include "common/value.h"

#include <algorithm>
#include <iterator>

#include "common/small_stack.h"

namespace velkor::json {
namespace {
struct KeyLess {
  // Comparing a member with a string_view lets lower_bound search without building a std::string
  // key.
  bool operator()(const Object::Member& m, std::string_view key) const { return m.first < key; }
};
}  // namespace

Value* Object::Find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

const Value* Object::Find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::Set(std::string_view key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  // Inserting at the lower_bound position keeps the order. Later members shift, and references
  // returned by earlier calls may be invalidated.
  return members_.emplace(it, std::string(key), std::move(value))->second;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->first == key) return it->second;
  return members_.emplace(it, std::string(key), Value())->second;
}

bool Object::Erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Leaves members_ unsorted until Finish, so lookups before that may miss.
void Object::AppendUnsorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::Finish() {
  if (members_.size() < 2) return;
  // A strictly increasing sequence is both sorted and free of duplicates, so it is left untouched.
  bool sorted = true;
  for (size_t i = 1; i < members_.size(); ++i) {
    if (!(members_[i - 1].first < members_[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // stable_sort keeps arrival order among equal keys, so the last of each run arrived last. For
  // example, a=1, b=2, a=3 sorts to a=1, a=3, b=2 and compacts to a=3, b=2.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  size_t out = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    // Compacts in place; out never passes i.
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

// The member vectors compare pairwise: key first, then Value::operator==.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

namespace {

// Same type, equal scalars, equal container sizes.
bool ShallowEqual(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.AsBool() == b.AsBool();
    case Type::kNumber:
      return a.AsNumber() == b.AsNumber();
    case Type::kString:
      return a.AsString() == b.AsString();
    case Type::kArray:
      // Containers compare only their sizes here; the walk in operator== compares their children.
      return a.AsArray().size() == b.AsArray().size();
    case Type::kObject:
      return a.AsObject().size() == b.AsObject().size();
  }
  return false;
}

// Called only on containers: anything that is not an array is taken as an object.
size_t ChildCount(const Value& v) { return v.IsArray() ? v.AsArray().size() : v.AsObject().size(); }

Value& ChildAt(Value& v, size_t i) {
  return v.IsArray() ? v.AsArray()[i] : (v.AsObject().begin() + i)->second;
}

}  // namespace

Value::Value(const Value& other) { CopyFrom(other); }

Value& Value::operator=(const Value& other) {
  // Copies into a temporary and then move-assigns, so a source that lives inside this value is
  // read before anything is replaced.
  if (this != &other) *this = Value(other);
  return *this;
}

// Empties every container below this one, deepest first, so no destructor
// ever has more than one level of children left to destroy.
void Value::ReleaseChildren() noexcept {
  struct Frame {
    Value* container;
    size_t next;
  };
  SmallStack<Frame, 32> stack;
  stack.push({this, 0});
  while (!stack.empty()) {
    Frame& f = stack.top();
    // Every child has been visited and its own containers emptied, so clearing runs destructors
    // that have no children left.
    if (f.next == ChildCount(*f.container)) {
      if (f.container->IsArray()) {
        f.container->AsArray().clear();
      } else {
        f.container->AsObject().clear();
      }
      stack.pop();
      continue;
    }
    Value& child = ChildAt(*f.container, f.next++);
    // next is advanced before the push because push may invalidate f. Scalars and empty containers
    // need no frame.
    if (child.HasChildren()) stack.push({&child, 0});
  }
}

void Value::CopyFrom(const Value& other) {
  // Scalars are copied whole; containers start empty, sized for their children,
  // so the addresses of children appended later stay valid.
  auto shell = [](const Value& src, Value* dst) {
    if (src.IsArray()) {
      Array a;
      a.reserve(src.AsArray().size());
      dst->v_ = std::move(a);
    } else if (src.IsObject()) {
      Object o;
      o.reserve(src.AsObject().size());
      dst->v_ = std::move(o);
    } else {
      dst->v_ = src.v_;
    }
  };
  shell(other, this);
  // Scalars and empty containers are complete after the shell.
  if (!other.HasChildren()) return;
  struct Frame {
    const Value* src;
    Value* dst;
    size_t next;
  };
  SmallStack<Frame, 32> stack;
  stack.push({&other, this, 0});
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.next == ChildCount(*f.src)) {
      stack.pop();
      continue;
    }
    const Value* src_child;
    Value* dst_child;
    if (f.src->IsArray()) {
      src_child = &f.src->AsArray()[f.next];
      // The reserve in shell means emplace_back never reallocates, so dst pointers held in lower
      // frames stay valid.
      dst_child = &f.dst->AsArray().emplace_back();
    } else {
      const Object::Member& m = *(f.src->AsObject().begin() + f.next);
      Object& dst = f.dst->AsObject();
      dst.AppendUnsorted(m.first, Value());  // source order is already sorted
      src_child = &m.second;
      dst_child = &(dst.end() - 1)->second;
    }
    ++f.next;
    shell(*src_child, dst_child);
    if (src_child->HasChildren()) stack.push({src_child, dst_child, 0});
  }
}

bool Value::operator==(const Value& other) const {
  // ShallowEqual checks the sizes first, so indexing b's children by a's count stays in range.
  if (!ShallowEqual(*this, other)) return false;
  if (!HasChildren()) return true;
  struct Frame {
    const Value* a;
    const Value* b;
    size_t next;
  };
  SmallStack<Frame, 32> stack;
  stack.push({this, &other, 0});
  while (!stack.empty()) {
    Frame& f = stack.top();
    if (f.next == ChildCount(*f.a)) {
      stack.pop();
      continue;
    }
    const Value* a;
    const Value* b;
    if (f.a->IsArray()) {
      a = &f.a->AsArray()[f.next];
      b = &f.b->AsArray()[f.next];
    } else {
      const Object::Member& ma = *(f.a->AsObject().begin() + f.next);
      const Object::Member& mb = *(f.b->AsObject().begin() + f.next);
      // Both objects are sorted and have unique keys, so equal objects have equal keys at each
      // position.
      if (ma.first != mb.first) return false;
      a = &ma.second;
      b = &mb.second;
    }
    ++f.next;
    if (!ShallowEqual(*a, *b)) return false;
    if (a->HasChildren()) stack.push({a, b, 0});
  }
  return true;
}

namespace {

struct TypeWords {
  const char* phrase;
  const char* name;
};
// Indexed by Type.
constexpr TypeWords kTypeWords[] = {
    {"null", "null"},       {"a boolean", "bool"}, {"a number", "number"},
    {"a string", "string"}, {"an array", "array"}, {"an object", "object"},
};
// Ties the table's length to the last enumerator, so a new Type fails to compile until it gets its
// words.
static_assert(std::size(kTypeWords) == static_cast<size_t>(Type::kObject) + 1);

}  // namespace

const char* TypePhrase(const Value& v) { return kTypeWords[static_cast<size_t>(v.type())].phrase; }

const char* TypeName(const Value& v) { return kTypeWords[static_cast<size_t>(v.type())].name; }

}  // namespace velkor::json
