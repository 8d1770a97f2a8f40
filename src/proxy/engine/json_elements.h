#pragma once
// How request bodies are cut into records, by their declared format. The
// elements of a JSON array body are listed by the reader's validating pass
// (json::IsValid with element spans); line-delimited bodies are cut here.
// Stateless functions and single-owner cutters: any thread.
#include <string_view>

namespace velkor::proxy {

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

}  // namespace velkor::proxy
