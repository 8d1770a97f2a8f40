/*
 * Reads a sink's gzip opt-in and gives the body an uploader sends, compressing it only when asked.
 */
#include "proxy/batcher/uploaders/compression.h"

#include "common/content_coding.h"
#include "proxy/batcher/batch_settings.h"

namespace velkor::proxy::batcher {

bool WantsGzip(const json::Object& sink) { return sink.StringOrEmpty("compression") == "gzip"; }

Result<std::string_view> EncodeBody(bool gzip, std::string_view data, std::string* storage) {
  if (!gzip) return data;
  Result<std::string> compressed = GzipCompress(data);
  if (!compressed.ok()) return compressed.error();
  *storage = std::move(compressed).value();
  return std::string_view(*storage);
}

}  // namespace velkor::proxy::batcher
