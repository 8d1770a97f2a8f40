#pragma once
// Compressed uploads, opt-in per sink with "compression": "gzip". Log services
// get the body gzip-compressed with "Content-Encoding: gzip"; object stores get
// the compressed object under the name with ".gz" appended, labelled with
// Content-Encoding gzip. Any other value (or none) sends the data as it is.
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/value.h"

namespace velkor::proxy::batcher {

inline constexpr std::string_view kGzipObjectSuffix = ".gz";

bool WantsGzip(const json::Object& sink);

// The body to send: `data` itself, or its gzip form kept in *storage.
Result<std::string_view> EncodeBody(bool gzip, std::string_view data, std::string* storage);

}  // namespace velkor::proxy::batcher
