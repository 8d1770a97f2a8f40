#pragma once
// Digests and encodings the uploaders sign requests with (OpenSSL).
#include <string>
#include <string_view>

namespace velkor::proxy::batcher {

// Lowercase hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// Base64 with the URL alphabet and no padding (JWT segments).
std::string Base64UrlNoPad(std::string_view data);

}  // namespace velkor::proxy::batcher
