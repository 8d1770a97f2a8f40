/*
 * Turns a field_mutator configuration into a list of checked actions and carries them out on a
 * record, one after another. CompileFieldMutator validates each entry of "actions" once, and
 * ApplyFieldMutator then runs the stored list against every record with no further checks. Each
 * action reaches its field through the dot paths of field_path, so "a.b" means key b inside object
 * a.
 */
#include "proxy/processors/field_mutator.h"

#include <string_view>
#include <utility>

#include "proxy/processors/config_list.h"
#include "proxy/processors/field_path.h"
#include "proxy/processors/value_text.h"

namespace velkor::proxy::processors {
namespace {

// The text that replaces a masked value, whatever its type was.
constexpr std::string_view kMask = "********";

void ApplyAction(json::Object& record, const MutatorAction& action) {
  switch (action.kind) {
    case MutatorAction::Kind::kAdd:
      SetNestedField(record, action.target, json::Value(action.new_value));
      return;
    // Mask never creates a field: a path that is not found leaves the record unchanged.
    case MutatorAction::Kind::kMask:
      // Found means every step of the path exists, so this is the slot a set
      // would overwrite.
      if (json::Value* found = GetNestedField(record, action.target)) *found = json::Value(kMask);
      return;
    case MutatorAction::Kind::kDelete:
      DeleteNestedField(record, action.target);
      return;
    case MutatorAction::Kind::kRename: {
      json::Value* found = GetNestedField(record, action.target);
      // A missing source makes rename do nothing; the destination is not created.
      if (found == nullptr) return;
      // Moved out first: storing may overwrite the object that holds the source.
      json::Value moved = std::move(*found);
      SetNestedField(record, action.destination, std::move(moved));
      // The source is removed only after the value has been stored at the destination.
      DeleteNestedField(record, action.target);
      return;
    }
  }
}

}  // namespace

std::vector<MutatorAction> CompileFieldMutator(const json::Object& config,
                                               std::vector<std::string>* problems) {
  std::vector<MutatorAction> actions;
  ForEachListedObject(
      config, "actions", "action", problems, [&](size_t index, const json::Object& object) {
        auto skip = [&](std::string_view why) { ReportSkipped(problems, "action", index, why); };
        const std::string_view type = object.StringOrEmpty("action_type");
        const std::string_view target = object.StringOrEmpty("target_field");
        // The target is checked before the action type, so an entry with neither is reported only
        // for its missing "target_field".
        if (target.empty()) return skip("no \"target_field\"");
        MutatorAction action;
        action.target = target;
        if (type == "add") {
          action.kind = MutatorAction::Kind::kAdd;
          // An "add" without "new_value" keeps the default null, so it stores null at the target.
          if (const json::Value* new_value = object.Find("new_value"))
            action.new_value = *new_value;
        } else if (type == "mask") {
          action.kind = MutatorAction::Kind::kMask;
        } else if (type == "delete") {
          action.kind = MutatorAction::Kind::kDelete;
        } else if (type == "rename") {
          action.kind = MutatorAction::Kind::kRename;
          // For rename, "new_value" holds the destination path rather than a value, and an empty
          // result skips the action.
          action.destination = object.StringOrEmpty("new_value");
          if (action.destination.empty()) return skip("rename without a \"new_value\" path");
        } else if (type.empty()) {
          return skip("no \"action_type\"");
        } else {
          return skip("\"action_type\" " + QuoteForReport(type) +
                      " is not add, rename, delete or mask");
        }
        // Only actions that passed every check above reach the list, so ApplyAction needs no
        // validation.
        actions.push_back(std::move(action));
      });
  return actions;
}

void ApplyFieldMutator(json::Object& record, const std::vector<MutatorAction>& actions) {
  for (const MutatorAction& action : actions) ApplyAction(record, action);
}

void ApplyFieldMutator(json::Object& record, const json::Object& config) {
  // Compiles on every call and discards the problems, so repeated use should compile once and keep
  // the result.
  ApplyFieldMutator(record, CompileFieldMutator(config));
}

}  // namespace velkor::proxy::processors
