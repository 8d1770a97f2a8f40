#include "proxy/processors/filter_drop.h"

#include <string>

#include "proxy/processors/field_path.h"
#include "proxy/processors/value_text.h"

namespace velkor::proxy::processors {
namespace {

std::string_view StringOrEmpty(const json::Object& object, std::string_view key) {
  const json::Value* v = object.Find(key);
  return v != nullptr && v->IsString() ? std::string_view(v->AsString()) : std::string_view();
}

// Strings are their own text: no copy. Other values are written to *scratch.
std::string_view TextOf(const json::Value& value, std::string* scratch) {
  if (value.IsString()) return value.AsString();
  scratch->clear();
  AppendValueText(value, scratch);
  return *scratch;
}

// The subject is either a field (nullptr when not found) or the request path.
struct Subject {
  const json::Value* field = nullptr;
  std::string_view path;
  bool is_path = false;

  bool found() const { return is_path || field != nullptr; }
  std::string_view Text(std::string* scratch) const {
    return is_path ? path : TextOf(*field, scratch);
  }
};

bool Matches(std::string_view op, const Subject& subject, const json::Value& operand) {
  if (op == "exists") return subject.found();
  const bool negated = op == "neq" || op == "not_contains";
  if (!negated && op != "eq" && op != "contains" && op != "starts_with" && op != "ends_with") {
    return false;
  }
  if (!subject.found()) return negated;
  std::string subject_scratch;
  std::string operand_scratch;
  const std::string_view text = subject.Text(&subject_scratch);
  const std::string_view want = TextOf(operand, &operand_scratch);
  if (op == "eq") return text == want;
  if (op == "neq") return text != want;
  if (op == "contains") return text.find(want) != std::string_view::npos;
  if (op == "not_contains") return text.find(want) == std::string_view::npos;
  if (op == "starts_with") return text.starts_with(want);
  return text.ends_with(want);
}

}  // namespace

bool applyFilterDrop(const json::Object& record, const json::Object& config,
                     std::string_view request_path) {
  const json::Value* filters = config.Find("filters");
  if (filters == nullptr || !filters->IsArray()) return false;
  const json::Value null_operand;
  for (const json::Value& entry : filters->AsArray()) {
    if (!entry.IsObject()) continue;
    const json::Object& filter = entry.AsObject();
    const std::string_view op = StringOrEmpty(filter, "operator");
    if (op.empty()) continue;
    const json::Value* value = filter.Find("value");
    const json::Value& operand = value != nullptr ? *value : null_operand;
    Subject subject;
    if (StringOrEmpty(filter, "type") == "path") {
      subject.is_path = true;
      subject.path = request_path;
    } else {
      const std::string_view field = StringOrEmpty(filter, "field");
      if (field.empty()) continue;
      subject.field = getNestedField(record, field);
    }
    if (Matches(op, subject, operand)) return true;
  }
  return false;
}

}  // namespace velkor::proxy::processors
