/*
 * Decides whether a record is dropped, using filters read once from a filter_drop configuration.
 * CompileFilterDrop turns each entry of "filters" into a CompiledFilter, with its operator parsed
 * and its "value" rendered to text ahead of time. ApplyFilterDrop tests the filters in order and
 * stops at the first match. Each test compares text: path filters compare the request path, and
 * field filters compare the text form of the field found at the filter's dot path.
 */
#include "proxy/processors/filter_drop.h"

#include <string>

#include "proxy/processors/config_list.h"
#include "proxy/processors/field_path.h"
#include "proxy/processors/value_text.h"

namespace velkor::proxy::processors {
namespace {

// Linear search over seven names; an unknown name returns false and leaves *op untouched.
bool ParseOp(std::string_view text, CompiledFilter::Op* op) {
  using Op = CompiledFilter::Op;
  struct Known {
    std::string_view name;
    Op op;
  };
  static constexpr Known kKnown[] = {
      {"eq", Op::kEq},
      {"neq", Op::kNeq},
      {"exists", Op::kExists},
      {"contains", Op::kContains},
      {"not_contains", Op::kNotContains},
      {"starts_with", Op::kStartsWith},
      {"ends_with", Op::kEndsWith},
  };
  for (const Known& known : kKnown) {
    if (text == known.name) {
      *op = known.op;
      return true;
    }
  }
  return false;
}

// Strings are their own text: no copy. Other values are written to *scratch.
std::string_view TextOf(const json::Value& value, std::string* scratch) {
  if (value.IsString()) return value.AsString();
  // The same scratch string is reused for every filter, so the returned view is valid only until
  // the next call.
  scratch->clear();
  AppendValueText(value, scratch);
  return *scratch;
}

bool Matches(const CompiledFilter& filter, const json::Value* field, std::string_view path,
             std::string* scratch) {
  using Op = CompiledFilter::Op;
  // A path filter always counts as found, so "exists" on the path is always true.
  const bool found = filter.on_path || field != nullptr;
  if (filter.op == Op::kExists) return found;
  const bool negated = filter.op == Op::kNeq || filter.op == Op::kNotContains;
  // A missing field matches only the negated operators: neq "5" on an absent field drops the
  // record, while eq "5" does not.
  if (!found) return negated;
  const std::string_view text = filter.on_path ? path : TextOf(*field, scratch);
  const std::string_view want = filter.operand;
  switch (filter.op) {
    case Op::kEq:
      return text == want;
    case Op::kNeq:
      return text != want;
    case Op::kContains:
      return text.find(want) != std::string_view::npos;
    case Op::kNotContains:
      return text.find(want) == std::string_view::npos;
    case Op::kStartsWith:
      return text.starts_with(want);
    case Op::kEndsWith:
      return text.ends_with(want);
    case Op::kExists:
      break;
  }
  // Reached only through kExists, which has already returned above.
  return found;
}

}  // namespace

std::vector<CompiledFilter> CompileFilterDrop(const json::Object& config,
                                              std::vector<std::string>* problems) {
  std::vector<CompiledFilter> filters;
  ForEachListedObject(
      config, "filters", "filter", problems, [&](size_t index, const json::Object& object) {
        auto skip = [&](std::string_view why) { ReportSkipped(problems, "filter", index, why); };
        const std::string_view op = object.StringOrEmpty("operator");
        if (op.empty()) return skip("no \"operator\"");
        CompiledFilter filter;
        if (!ParseOp(op, &filter.op))
          return skip("\"operator\" " + QuoteForReport(op) + " is not known");
        // Any "type" other than "path", including an absent one, makes a field filter, which then
        // needs a "field".
        filter.on_path = object.StringOrEmpty("type") == "path";
        if (!filter.on_path) {
          filter.field = object.StringOrEmpty("field");
          if (filter.field.empty()) return skip("no \"field\"");
        }
        const json::Value* value = object.Find("value");
        // An absent "value" is rendered as null text, so eq compares against that text instead of
        // skipping the filter.
        AppendValueText(value != nullptr ? *value : json::Value(), &filter.operand);
        filters.push_back(std::move(filter));
      });
  return filters;
}

bool ApplyFilterDrop(const json::Object& record, const std::vector<CompiledFilter>& filters,
                     std::string_view request_path) {
  std::string scratch;
  for (const CompiledFilter& filter : filters) {
    // Path filters skip the field lookup, and Matches reads the request path for them instead.
    const json::Value* field = filter.on_path ? nullptr : GetNestedField(record, filter.field);
    if (Matches(filter, field, request_path, &scratch)) return true;
  }
  return false;
}

bool ApplyFilterDrop(const json::Object& record, const json::Object& config,
                     std::string_view request_path) {
  // Compiles on every call and discards the problems, so repeated use should compile once and keep
  // the result.
  return ApplyFilterDrop(record, CompileFilterDrop(config), request_path);
}

}  // namespace velkor::proxy::processors
