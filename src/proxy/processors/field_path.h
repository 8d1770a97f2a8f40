#pragma once
// Dot-separated paths into a record. A path is split at every "." with empty
// segments kept ("" is the empty key, "a..b" is a, "", b); there is no
// escaping. Every segment but the last must name an object: arrays are never
// entered and a digit segment is an ordinary key.
#include <string_view>

#include "common/value.h"

namespace velkor::proxy::processors {

// The value at `path`, or nullptr when it is not found. A key present with
// null is found (a pointer to that null).
const json::Value* GetNestedField(const json::Object& record, std::string_view path);
json::Value* GetNestedField(json::Object& record, std::string_view path);

// Stores `value` at `path`; a missing or non-object intermediate becomes a new
// empty object (replacing what was there).
void SetNestedField(json::Object& record, std::string_view path, json::Value value);

// Removes the last key of `path` when every intermediate is an object;
// otherwise nothing changes. Emptied objects stay.
void DeleteNestedField(json::Object& record, std::string_view path);

}  // namespace velkor::proxy::processors
