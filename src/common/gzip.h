#pragma once
// gzip (RFC 1952) compression of whole bodies, for uploads that ask for it.
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor {

// The gzip member holding `data`. `level` is zlib's (1 fastest .. 9 smallest).
Result<std::string> GzipCompress(std::string_view data, int level = 1);

// The data of a gzip text (all members); for tests and tools.
Result<std::string> GzipDecompress(std::string_view gzip);

}  // namespace velkor
