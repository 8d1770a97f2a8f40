#include "log_text.h"

namespace velkor::controlplane {

std::string LogSafe(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::string_view shown = text.substr(0, limit);
  out.reserve(shown.size() + 8);
  for (char c : shown) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace velkor::controlplane
