#pragma once
// Bodies in a content coding (Content-Encoding, RFC 9110 section 8.4), both
// ways: ingested bodies in "gzip" (also "x-gzip") or "deflate" are decoded with
// zlib, "identity" is left as it is; upload bodies are gzip-compressed with
// libdeflate, which does the same work as zlib's fastest level in about 70% of
// the time with smaller output (bench/micro/gzip_bench.cc). Safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor {

// The gzip member (RFC 1952) holding `data`. `level` is libdeflate's: 1
// fastest .. 12 smallest; 1 already makes log records 8-9 times smaller.
Result<std::string> GzipCompress(std::string_view data, int level = 1);

// The data of a gzip text (all members, one after another), however large; for
// tests and tools. Bodies from peers go through DecodeContent and its limit.
Result<std::string> GzipDecompress(std::string_view gzip);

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
