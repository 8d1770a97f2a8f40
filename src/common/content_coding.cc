#include "common/content_coding.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/text.h"

namespace velkor {
namespace {

enum class Coding { kIdentity, kGzip, kDeflate, kUnknown };

bool Is(std::string_view name, std::string_view coding) {
  return name.size() == coding.size() && HasPrefixFold(name, coding);
}

Coding Classify(std::string_view name) {
  if (Is(name, "gzip") || Is(name, "x-gzip")) return Coding::kGzip;
  if (Is(name, "deflate")) return Coding::kDeflate;
  if (Is(name, "identity")) return Coding::kIdentity;
  return Coding::kUnknown;
}

// Calls visit(Coding) for each non-empty element of a coding list, in order.
template <class Visit>
void ForEachCoding(std::string_view list, Visit visit) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!name.empty()) visit(Classify(name));
  }
}

constexpr int kGzipWindow = 15 + 16;  // gzip wrapper only
constexpr int kZlibWindow = 15;
constexpr int kRawWindow = -15;
constexpr size_t kStep = 64 << 10;

// Inflates `in` with the given window bits into `out`. Gzip input may hold
// several members; any other input must end with its stream.
DecodeResult Inflate(std::string_view in, int window_bits, size_t limit, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return DecodeResult::kCorrupt;
  out->clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  DecodeResult result = DecodeResult::kCorrupt;
  for (;;) {
    if (out->size() == limit + 1) {
      result = DecodeResult::kTooLarge;
      break;
    }
    size_t used = out->size();
    // One byte past the limit tells "exactly the limit" from "more".
    out->resize(std::min(used + kStep, limit + 1));
    z.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    z.avail_out = static_cast<uInt>(out->size() - used);
    int rc = inflate(&z, Z_NO_FLUSH);
    out->resize(out->size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) {
        result = out->size() > limit ? DecodeResult::kTooLarge : DecodeResult::kOk;
        break;
      }
      if (window_bits != kGzipWindow || inflateReset(&z) != Z_OK) break;  // trailing bytes
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return result;
}

// A compressor holds about a megabyte of tables; allocating and faulting them
// in for every upload would cost as much as compressing a small body. One per
// thread and level, kept for the thread's life.
libdeflate_compressor* Compressor(int level) {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  thread_local int cached_level = 0;
  thread_local std::unique_ptr<libdeflate_compressor, Free> cached;
  if (!cached || cached_level != level) {
    cached.reset(libdeflate_alloc_compressor(level));
    cached_level = cached ? level : 0;
  }
  return cached.get();
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  libdeflate_compressor* compressor = Compressor(level);
  if (!compressor) return Error("gzip: cannot set up compression level " + std::to_string(level));
  // Log records shrink several-fold, so a buffer of a quarter of the input
  // mostly suffices; unlike one of the full bound, zeroed as a string would be,
  // only the pages the output reaches are ever touched. Data that compresses
  // worse is compressed again into the bound, which always holds the member.
  const size_t bound = libdeflate_gzip_compress_bound(compressor, data.size());
  size_t capacity = std::min(bound, data.size() / 4 + 4096);
  for (;;) {
    std::unique_ptr<char[]> buffer(new char[capacity]);
    size_t size =
        libdeflate_gzip_compress(compressor, data.data(), data.size(), buffer.get(), capacity);
    if (size > 0) return std::string(buffer.get(), size);
    if (capacity == bound) return Error("gzip: compression failed");
    capacity = bound;
  }
}

Result<std::string> GzipDecompress(std::string_view gzip) {
  std::string out;
  switch (Inflate(gzip, kGzipWindow, std::numeric_limits<size_t>::max() / 2, &out)) {
    case DecodeResult::kOk:
      return out;
    case DecodeResult::kTooLarge:
      return Error("gunzip: data too large");
    case DecodeResult::kCorrupt:
      break;
  }
  return Error("gunzip: not valid gzip data, or truncated");
}

bool KnownContentCodings(std::string_view codings) {
  bool known = true;
  ForEachCoding(codings, [&](Coding c) { known = known && c != Coding::kUnknown; });
  return known;
}

DecodeResult DecodeContent(std::string_view codings, std::string& body, size_t limit) {
  std::vector<Coding> list;
  ForEachCoding(codings, [&](Coding c) { list.push_back(c); });
  std::string current;
  bool decoded = false;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it == Coding::kIdentity || *it == Coding::kUnknown) continue;
    std::string_view in = decoded ? std::string_view(current) : std::string_view(body);
    std::string out;
    DecodeResult r;
    if (*it == Coding::kGzip) {
      r = Inflate(in, kGzipWindow, limit, &out);
    } else {
      r = Inflate(in, kZlibWindow, limit, &out);
      if (r == DecodeResult::kCorrupt) r = Inflate(in, kRawWindow, limit, &out);
    }
    if (r != DecodeResult::kOk) return r;
    current.swap(out);
    decoded = true;
  }
  if (decoded) body.swap(current);
  return DecodeResult::kOk;
}

}  // namespace velkor
