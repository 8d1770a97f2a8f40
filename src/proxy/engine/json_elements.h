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

// Every item's text at once (for callers that need them all).
std::vector<std::string_view> SplitArrayElements(std::string_view array_text);

}  // namespace velkor::proxy
