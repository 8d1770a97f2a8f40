#include "proxy/wal/wal_key.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace velkor::proxy::wal {

bool IsHttpDestination(std::string_view dest_type) {
  return dest_type == "http_upstream" || dest_type == "webhook";
}

std::string MakeKey(std::string_view route_id, std::string_view dest_type, int64_t wall_nanos,
                    std::string_view suffix) {
  std::string_view mode = IsHttpDestination(dest_type) ? "http" : "batch";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, wall_nanos);
  (void)ec;  // 24 bytes always hold an int64
  std::string_view time(digits, static_cast<size_t>(end - digits));
  std::string key;
  key.reserve(mode.size() + route_id.size() + dest_type.size() + time.size() + suffix.size() + 4);
  key.append(mode).push_back(':');
  key.append(route_id).push_back(':');
  key.append(dest_type).push_back(':');
  key.append(time).push_back(':');
  key.append(suffix);
  return key;
}

std::string NewKeySuffix() {
  // A v4 UUID's first 8 characters are 32 random bits. Drawing 16 bytes from
  // the CSPRNG for each write was a visible cost on the request path; a
  // per-thread generator seeded from it spreads the keys just as well.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    return seed;
  }();
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix(8, '0');
  for (int i = 7; i >= 0; --i) {
    suffix[static_cast<size_t>(i)] = kHex[z & 0xf];
    z >>= 4;
  }
  return suffix;
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = key.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, colon - start));
    start = colon + 1;
  }
}

int64_t ParseKeyTimestamp(std::string_view field) {
  // An explicit plus sign is accepted like a minus sign.
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    if (!field.empty() && field.front() == '-') return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

}  // namespace velkor::proxy::wal
