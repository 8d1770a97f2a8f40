/*
 * Hashes and encodes bytes for request signing. Sha256Hex uses OpenSSL's one-shot EVP_Digest and
 * prints the result as lowercase hex. Base64UrlNoPad encodes with the URL-safe alphabet and leaves
 * out the "=" padding.
 */
#include "proxy/batcher/uploaders/digest.h"

#include <openssl/evp.h>

namespace velkor::proxy::batcher {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256, length is set to 32, so the hex string has 64 characters.
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Base64UrlNoPad(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // An upper bound: the padded length, which is never smaller than the unpadded output.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each full 3-byte group gives four 6-bit characters.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives two characters and two leftover bytes give three. For example, "M"
  // (0x4D) shifts to 0x4D0000, which gives indexes 19 and 16, so "TQ".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

}  // namespace velkor::proxy::batcher
