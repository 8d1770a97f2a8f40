/*
 * Whole-buffer gzip through zlib: compression sizes its output with deflateBound and finishes in
 * one deflate call, while decompression inflates through a 64 KiB buffer, restarting on each
 * further member until the input is used up.
 */
#include "common/gzip.h"

#include <zlib.h>

namespace velkor {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip framing
// Adding 32 lets inflate detect a gzip or a zlib header itself.
constexpr int kGzipOrZlibWindowBits = 15 + 32;

Error ZlibError(const char* what, const z_stream& z, int code) {
  // zlib's own message when it set one, else the generic text for the code.
  return Error(std::string(what) + ": " + (z.msg ? z.msg : zError(code)));
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream z{};
  int code = deflateInit2(&z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return ZlibError("gzip", z, code);
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole member: one call finishes it.
  code = deflate(&z, Z_FINISH);
  if (code != Z_STREAM_END) {
    Error error = ZlibError("gzip", z, code);
    deflateEnd(&z);
    return error;
  }
  // Trimmed from the bound to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> GzipDecompress(std::string_view gzip) {
  std::string out;
  z_stream z{};
  int code = inflateInit2(&z, kGzipOrZlibWindowBits);
  if (code != Z_OK) return ZlibError("gunzip", z, code);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  char buffer[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    code = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (code == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (code != Z_OK) {
      // With the output buffer emptied every turn, Z_BUF_ERROR means the input ran out before the
      // stream ended, so it is reported as bad data.
      Error error = ZlibError("gunzip", z, code == Z_BUF_ERROR ? Z_DATA_ERROR : code);
      inflateEnd(&z);
      return error;
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace velkor
