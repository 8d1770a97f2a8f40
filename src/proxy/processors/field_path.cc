/*
 * Finds, stores and removes values at dot-separated paths inside nested JSON objects. FindParent
 * walks every segment but the last for both the const and the mutable lookups and for delete, so
 * they agree on which key a path names. SetNestedField walks the path itself, because it builds
 * the missing levels instead of giving up.
 */
#include "proxy/processors/field_path.h"

#include <utility>

namespace velkor::proxy::processors {
namespace {

// Walks the segments before the last one. Returns the object that holds the
// last segment (written to *last), or nullptr when an intermediate is missing
// or not an object.
template <typename ObjectT>
ObjectT* FindParent(ObjectT& record, std::string_view path, std::string_view* last) {
  ObjectT* current = &record;
  size_t start = 0;
  // For "a.b.c" the loop steps into a and then b, leaving "c" for *last; a path with no dot
  // returns the record itself with the whole path as the key.
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    auto* child = current->Find(path.substr(start, dot - start));
    // An array or scalar on the way ends the walk, so its elements are never reached.
    if (child == nullptr || !child->IsObject()) return nullptr;
    current = &child->AsObject();
    start = dot + 1;
  }
  *last = path.substr(start);
  return current;
}

}  // namespace

const json::Value* GetNestedField(const json::Object& record, std::string_view path) {
  std::string_view last;
  const json::Object* parent = FindParent(record, path, &last);
  return parent == nullptr ? nullptr : parent->Find(last);
}

json::Value* GetNestedField(json::Object& record, std::string_view path) {
  std::string_view last;
  json::Object* parent = FindParent(record, path, &last);
  return parent == nullptr ? nullptr : parent->Find(last);
}

void SetNestedField(json::Object& record, std::string_view path, json::Value value) {
  json::Object* current = &record;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', start)) {
    json::Value& child = (*current)[path.substr(start, dot - start)];
    // Any child on the path that is not an object, such as a string, is replaced by an empty
    // object, and its old value is lost.
    if (!child.IsObject()) child = json::Object();
    current = &child.AsObject();
    start = dot + 1;
  }
  // Only the last segment receives the value, overwriting any value already stored under that key.
  current->Set(path.substr(start), std::move(value));
}

void DeleteNestedField(json::Object& record, std::string_view path) {
  std::string_view last;
  json::Object* parent = FindParent(record, path, &last);
  // An unreachable parent leaves the record unchanged, just as a lookup would find nothing.
  if (parent != nullptr) parent->Erase(last);
}

}  // namespace velkor::proxy::processors
