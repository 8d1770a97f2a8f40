#pragma once
// The "filter_drop" processor: drops records that match any of its filters.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace velkor::proxy::processors {

// One well-formed filter, read once from its configuration: the operand's
// text form is fixed by the configuration, so it is written once here.
struct CompiledFilter {
  enum class Op : uint8_t { kEq, kNeq, kExists, kContains, kNotContains, kStartsWith, kEndsWith };
  Op op = Op::kExists;
  bool on_path = false;  // tests the request path, not a field
  std::string field;     // the field's dot path (field filters)
  std::string operand;   // the text form of "value" (null when absent)
};

// The filters of config["filters"] that can ever match, in order. Malformed
// ones (no operator, an unknown operator, a field filter without "field")
// never match and are left out, described in *problems (when given).
std::vector<CompiledFilter> CompileFilterDrop(const json::Object& config,
                                              std::vector<std::string>* problems = nullptr);

// True (drop) at the first filter that matches, tested in order. Path filters
// test `request_path`; field filters the record field named by their path.
bool ApplyFilterDrop(const json::Object& record, const std::vector<CompiledFilter>& filters,
                     std::string_view request_path);

// Compiles `config` and applies it: for one-off use (tests, fuzzing).
bool ApplyFilterDrop(const json::Object& record, const json::Object& config,
                     std::string_view request_path);

}  // namespace velkor::proxy::processors
