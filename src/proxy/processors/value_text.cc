/*
 * Renders values as the text that filters compare, using an explicit stack instead of recursion.
 * Open writes a scalar in full, or only the opening of a container. AppendValueText keeps one
 * frame per open container, holding the index of its next child, and writes separators, object
 * keys and closing brackets as frames advance and finish. QuoteForReport is separate: it shapes
 * configured text for problem reports.
 */
#include "proxy/processors/value_text.h"

#include "common/json.h"
#include "common/small_stack.h"

namespace velkor::proxy::processors {
namespace {

// Writes a scalar, or the opening of a container (returning true: its
// elements follow).
bool Open(const json::Value& value, std::string* out) {
  switch (value.type()) {
    case json::Type::kNull:
      out->append("<nil>");
      return false;
    case json::Type::kBool:
      out->append(value.AsBool() ? "true" : "false");
      return false;
    case json::Type::kNumber:
      out->append(json::NumberText(value.AsNumber()));
      return false;
    case json::Type::kString:
      out->append(value.AsString());
      return false;
    case json::Type::kArray:
      out->push_back('[');
      return true;
    case json::Type::kObject:
      out->append("map[");
      return true;
  }
  // Reached only for a type outside the listed cases, and then nothing is written.
  return false;
}

}  // namespace

void AppendValueText(const json::Value& value, std::string* out) {
  // A scalar is complete after Open; only containers need the walk.
  if (!Open(value, out)) return;
  struct Frame {
    const json::Value* container = nullptr;
    size_t next = 0;
  };
  SmallStack<Frame, 32> stack;
  stack.push({&value, 0});
  while (!stack.empty()) {
    // This reference is last used when next is advanced, before any child frame is pushed.
    Frame& frame = stack.top();
    const bool is_object = frame.container->IsObject();
    const size_t size =
        is_object ? frame.container->AsObject().size() : frame.container->AsArray().size();
    // Arrays and objects both close with ']', since objects open with "map[": {"a":1,"b":[true]}
    // gives map[a:1 b:[true]].
    if (frame.next == size) {
      out->push_back(']');
      stack.pop();
      continue;
    }
    if (frame.next > 0) out->push_back(' ');
    const json::Value* child;
    if (is_object) {
      const auto& member = *(frame.container->AsObject().begin() + frame.next);
      out->append(member.first);
      out->push_back(':');
      child = &member.second;
    } else {
      child = &frame.container->AsArray()[frame.next];
    }
    ++frame.next;
    if (Open(*child, out)) stack.push({child, 0});
  }
}

std::string ValueText(const json::Value& value) {
  std::string text;
  AppendValueText(value, &text);
  return text;
}

std::string QuoteForReport(std::string_view text) {
  constexpr size_t kLongest = 64;
  std::string out;
  // Cuts before quoting, so the limit counts raw bytes, not escaped output; 100 bytes give the
  // quoted first 64 followed by "...".
  json::WriteString(text.substr(0, kLongest), &out);
  if (text.size() > kLongest) out.append("...");
  return out;
}

}  // namespace velkor::proxy::processors
