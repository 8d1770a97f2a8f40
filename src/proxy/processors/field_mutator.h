#pragma once
// The "field_mutator" processor: adds, renames, deletes and masks fields.
#include <string>
#include <vector>

#include "common/value.h"

namespace velkor::proxy::processors {

// One well-formed action, read once from its configuration.
struct MutatorAction {
  enum class Kind : uint8_t { kAdd, kRename, kDelete, kMask };
  Kind kind = Kind::kDelete;
  std::string target;
  std::string destination;  // rename: the new path
  json::Value new_value;    // add: the configured value (null when absent)
};

// The well-formed actions of config["actions"], in order. Each malformed
// action is left out and described in *problems (when given); a non-array
// "actions" gives none.
std::vector<MutatorAction> CompileFieldMutator(const json::Object& config,
                                               std::vector<std::string>* problems = nullptr);

// Carries out `actions` in order on `record`. "add" stores its own deep copy
// of the configured value, so the configuration is never reached from a record.
void ApplyFieldMutator(json::Object& record, const std::vector<MutatorAction>& actions);

// Compiles `config` and applies it: for one-off use (tests, fuzzing).
void ApplyFieldMutator(json::Object& record, const json::Object& config);

}  // namespace velkor::proxy::processors
