/*
 * Builds random hexadecimal identifiers from OpenSSL's RAND_bytes and aborts the process when the
 * random source fails.
 */
#include "common/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace velkor {

namespace {
const char kHex[] = "0123456789abcdef";

void RandomOrAbort(unsigned char* b, int n) {
  if (RAND_bytes(b, n) != 1) {
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
}
}  // namespace

void NewUuidV4Prefix(char out[8]) {
  struct Buffer {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
  };
  thread_local Buffer buffer;
  // Refills all 256 bytes once fewer than 4 remain. used starts at the buffer's size, so the first
  // call on each thread fills it.
  if (buffer.used + 4 > sizeof buffer.bytes) {
    RandomOrAbort(buffer.bytes, sizeof buffer.bytes);
    buffer.used = 0;
  }
  const unsigned char* b = buffer.bytes + buffer.used;
  buffer.used += 4;
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0x0f];
  }
}

std::string NewUuidV4() {
  unsigned char b[16];
  RandomOrAbort(b, sizeof b);
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 form.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace velkor
