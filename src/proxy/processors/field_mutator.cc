#include "proxy/processors/field_mutator.h"

#include <string_view>
#include <utility>

#include "proxy/processors/field_path.h"

namespace velkor::proxy::processors {
namespace {

constexpr std::string_view kMask = "********";

std::string_view StringOrEmpty(const json::Object& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
}

void ApplyAction(json::Object& record, const json::Object& action) {
  const std::string_view type = StringOrEmpty(action, "action_type");
  const std::string_view target = StringOrEmpty(action, "target_field");
  if (target.empty()) return;
  if (type == "add") {
    const json::Value* new_value = action.Find("new_value");
    setNestedField(record, target, new_value != nullptr ? json::Value(*new_value) : json::Value());
  } else if (type == "mask") {
    // Found means every step of the path exists, so this is the slot a set
    // would overwrite.
    if (json::Value* found = getNestedField(record, target)) *found = json::Value(kMask);
  } else if (type == "delete") {
    deleteNestedField(record, target);
  } else if (type == "rename") {
    const std::string_view destination = StringOrEmpty(action, "new_value");
    if (destination.empty()) return;
    json::Value* found = getNestedField(record, target);
    if (found == nullptr) return;
    // Moved out first: storing may overwrite the object that holds the source.
    json::Value moved = std::move(*found);
    setNestedField(record, destination, std::move(moved));
    deleteNestedField(record, target);
  }
}

}  // namespace

void applyFieldMutator(json::Object& record, const json::Object& config) {
  const json::Value* actions = config.Find("actions");
  if (actions == nullptr || !actions->IsArray()) return;
  for (const json::Value& action : actions->AsArray()) {
    if (action.IsObject()) ApplyAction(record, action.AsObject());
  }
}

}  // namespace velkor::proxy::processors
