#include "proxy/engine/json_elements.h"

namespace velkor::proxy {
namespace {
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::vector<std::string_view> SplitArrayElements(std::string_view text) {
  std::vector<std::string_view> items;
  size_t i = text.find('[');
  if (i == std::string_view::npos) return items;
  ++i;
  int depth = 0;
  bool in_string = false;
  size_t start = std::string_view::npos;
  auto close_item = [&](size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && IsJsonSpace(text[end - 1])) --end;
    items.push_back(text.substr(start, end - start));
    start = std::string_view::npos;
  };
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (start == std::string_view::npos && !IsJsonSpace(c) && c != ',' &&
        !(depth == 0 && c == ']')) {
      start = i;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) {  // the array's own closing bracket
          close_item(i);
          return items;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) close_item(i);
        break;
      default:
        break;
    }
  }
  return items;
}

}  // namespace velkor::proxy
