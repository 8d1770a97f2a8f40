/*
 * Splits newline-delimited text into trimmed, non-blank lines without copying it, and maps a
 * Content-Type value to the body format that decides how a request body is cut into records.
 */
#include "proxy/engine/json_elements.h"

#include "common/text.h"

namespace velkor::proxy {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool LineElementCutter::Next(std::string_view* line) {
  while (pos_ < text_.size()) {
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    size_t start = pos_;
    // The position moves past the newline before trimming, so a blank line just loops on, and the
    // "\r" of a "\r\n" ending is trimmed as white space; after a last line with no newline it
    // becomes size() + 1, which still ends the loop.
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
  // Only the media type before any parameters counts, so "Application/X-NDJSON; charset=utf-8"
  // gives kJsonLines.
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

}  // namespace velkor::proxy
