#include "common/value.h"

#include <algorithm>

namespace velkor::json {
namespace {
struct KeyLess {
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

void Object::AppendUnsorted(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::Finish() {
  if (members_.size() < 2) return;
  bool sorted = true;
  for (size_t i = 1; i < members_.size(); ++i) {
    if (!(members_[i - 1].first < members_[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  size_t out = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    if (out != i) members_[out] = std::move(members_[i]);
    ++out;
  }
  members_.resize(out);
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

}  // namespace velkor::json
