#pragma once
#include <string_view>
#include <vector>

namespace velkor::proxy {

// Cuts a valid JSON array into the text of each item, exactly as it stands in
// the source (without the white space around it), one item per call and in a
// single pass: no list of all items is ever held, so an array of millions of
// small items costs no memory beyond its own text. The input must be valid
// JSON; the cutter checks nothing.
class ArrayElementCutter {
 public:
  explicit ArrayElementCutter(std::string_view array_text);
  // The next item's text; false once the array's closing bracket is reached.
  bool Next(std::string_view* item);

 private:
  std::string_view text_;
  size_t pos_;
};

// Cuts newline-delimited JSON into its lines, one per call, each without its
// line end ("\n" or "\r\n") and the blanks around it; lines holding nothing
// but white space are passed over. The lines are not checked.
class LineElementCutter {
 public:
  explicit LineElementCutter(std::string_view text) : text_(text) {}
  // The next non-empty line; false at the end of the text.
  bool Next(std::string_view* line);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// How a request body is to be read, from its declared media type. Only these
// declarations change how a body is cut; any other one (or none) leaves the
// body to the usual rules, since common clients label JSON as a form.
enum class BodyFormat { kJson, kJsonLines, kMsgpack };
BodyFormat BodyFormatOf(std::string_view content_type);

// Every item's text at once (for callers that need them all).
std::vector<std::string_view> SplitArrayElements(std::string_view array_text);

}  // namespace velkor::proxy
