#pragma once
// Request bodies in a content coding (Content-Encoding, RFC 9110 section 8.4):
// "gzip" (also "x-gzip") and "deflate" are decoded with zlib, "identity" is
// left as it is. Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace velkor {

// True when every coding in a Content-Encoding value is one DecodeContent
// undoes. Empty list elements are ignored; an empty value is known (no coding).
bool KnownContentCodings(std::string_view codings);

enum class DecodeResult {
  kOk,
  kTooLarge,  // the decoded body would exceed the limit (decoding stops there)
  kCorrupt,   // not valid data in the coding, or truncated
};

// Replaces `body` by its decoded form, undoing the codings from the last listed
// to the first. Every step's output must stay within `limit` bytes, so a small
// body that expands enormously costs no more than `limit`. "deflate" takes the
// zlib format and, as many senders use it, raw deflate data. A gzip body may
// hold several members, one after another. On failure `body` is unchanged.
// Requires KnownContentCodings(codings).
DecodeResult DecodeContent(std::string_view codings, std::string& body, size_t limit);

}  // namespace velkor
