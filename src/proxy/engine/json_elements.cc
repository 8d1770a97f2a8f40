#include "proxy/engine/json_elements.h"

#include <cstring>

#include "common/text.h"

namespace velkor::proxy {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past the closing quote of the string whose opening quote is at
// `open`. Long strings are skipped with memchr rather than byte by byte.
size_t SkipString(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size()) {
    const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
    if (quote == nullptr) return text.size();
    size_t q = static_cast<const char*>(quote) - text.data();
    // The quote is escaped when an odd number of backslashes precede it.
    size_t backslashes = 0;
    while (q - backslashes > i && text[q - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    i = q + 1;
  }
  return text.size();
}

}  // namespace

ArrayElementCutter::ArrayElementCutter(std::string_view array_text) : text_(array_text) {
  pos_ = text_.find('[');
  pos_ = pos_ == std::string_view::npos ? text_.size() : pos_ + 1;
}

bool ArrayElementCutter::Next(std::string_view* item) {
  // Skip the separator and white space before the item.
  while (pos_ < text_.size() && (IsJsonSpace(text_[pos_]) || text_[pos_] == ',')) ++pos_;
  if (pos_ >= text_.size() || text_[pos_] == ']') {
    pos_ = text_.size();
    return false;
  }
  const size_t start = pos_;
  int depth = 0;
  size_t i = pos_;
  for (; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '"') {
      i = SkipString(text_, i) - 1;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) break;  // the array's own closing bracket
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  size_t end = i;
  while (end > start && IsJsonSpace(text_[end - 1])) --end;
  *item = text_.substr(start, end - start);
  pos_ = i;
  return true;
}

bool LineElementCutter::Next(std::string_view* line) {
  while (pos_ < text_.size()) {
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    size_t start = pos_;
    pos_ = end + 1;
    while (start < end && IsJsonSpace(text_[start])) ++start;
    while (end > start && IsJsonSpace(text_[end - 1])) --end;
    if (start < end) {
      *line = text_.substr(start, end - start);
      return true;
    }
  }
  return false;
}

BodyFormat BodyFormatOf(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  auto is = [&](std::string_view name) { return EqualsFold(media, name); };
  if (is("application/x-ndjson") || is("application/jsonl") || is("application/x-jsonlines")) {
    return BodyFormat::kJsonLines;
  }
  if (is("application/msgpack") || is("application/x-msgpack")) return BodyFormat::kMsgpack;
  return BodyFormat::kJson;
}

std::vector<std::string_view> SplitArrayElements(std::string_view text) {
  std::vector<std::string_view> items;
  ArrayElementCutter cutter(text);
  std::string_view item;
  while (cutter.Next(&item)) items.push_back(item);
  return items;
}

}  // namespace velkor::proxy
