#pragma once
// The "field_mutator" processor: adds, renames, deletes and masks fields.
#include "common/value.h"

namespace velkor::proxy::processors {

// Carries out config["actions"] in order on `record`. Each malformed action is
// skipped on its own; a non-array "actions" does nothing. The configuration is
// only read: "add" stores its own deep copy of "new_value".
void applyFieldMutator(json::Object& record, const json::Object& config);

}  // namespace velkor::proxy::processors
