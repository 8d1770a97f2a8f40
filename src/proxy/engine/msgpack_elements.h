#pragma once
// Reads a msgpack body as a sequence of elements, like the items of a JSON
// array body: a top-level array gives its items, any other top-level value is
// one element, and several top-level values follow each other as a stream.
#include <cstddef>
#include <string_view>

#include "common/value.h"

namespace velkor::proxy {

// Containers nest at most this deep (the decoder's own limit).
inline constexpr int kMsgpackMaxDepth = 32;

// True when `body` is one or more complete msgpack values and nothing else,
// each nested at most kMsgpackMaxDepth deep, with no container declaring more
// items than bytes remain. Builds nothing, so a body that lies about its sizes
// costs no memory; only a body that passes is decoded.
bool IsValidMsgpack(std::string_view body);

// Decodes one element at a time; the body must have passed IsValidMsgpack.
// Maps become objects (keys that are not strings become their JSON text),
// timestamps (extension type -1) RFC 3339 texts in UTC, binary data and other
// extensions strings of their bytes, numbers doubles (non-finite ones null).
class MsgpackElementReader {
 public:
  explicit MsgpackElementReader(std::string_view body);
  ~MsgpackElementReader();
  MsgpackElementReader(const MsgpackElementReader&) = delete;
  MsgpackElementReader& operator=(const MsgpackElementReader&) = delete;

  // The next element; false once the body is used up (or does not decode).
  bool Next(json::Value* element);

 private:
  struct State;
  std::string_view body_;
  size_t pos_ = 0;
  size_t array_left_ = 0;
  State* state_;
};

}  // namespace velkor::proxy
