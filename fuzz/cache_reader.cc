// The routing cache reader on hostile files. The first input byte picks what
// the rest is:
//   0: the raw file content (short, garbage or tampered files);
//   1: a plaintext sealed under the agent's key before it is written, so the
//      decrypt-then-decode path reaches the table reader;
//   2: the table's JSON form, read directly.
// A table that reads must write back to a form that reads to the same form.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/log.h"
#include "fuzz_check.h"
#include "proxy/state/routing_table.h"
#include "sync/cache.h"
#include "sync/cache_cipher.h"

namespace {

constexpr std::string_view kApiKey = "fuzz-agent-key-0123456789";

using fuzz_check::RequireSameForm;
using fuzz_check::RewrittenTable;

const velkor::sync::RoutingCache& Cache() {
  static const velkor::sync::RoutingCache cache(fuzz_check::QuietTempDir("velkor-fuzz-cache"));
  return cache;
}

// Writing a table and reading it back is a fixed point after the first pass
// (which turns invalid UTF-8 into U+FFFD).
void RequireStableForm(const velkor::proxy::RoutingTable& table) {
  const std::string form = RewrittenTable(velkor::proxy::ToJson(table));
  RequireSameForm(RewrittenTable(form), form);
}

velkor::Result<velkor::proxy::RoutingTable> ReadFile(std::string_view content) {
  const velkor::sync::RoutingCache& cache = Cache();
  REQUIRE(velkor::WriteFileAtomic(cache.path(), content, 0600).ok());
  return cache.Read(kApiKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      velkor::Result<velkor::proxy::RoutingTable> table = ReadFile(rest);
      if (rest.size() < velkor::sync::kNonceBytes) {
        REQUIRE(!table.ok() && table.error().message == "ciphertext too short");
      } else if (rest.size() < velkor::sync::kNonceBytes + velkor::sync::kTagBytes) {
        REQUIRE(!table.ok());
      }
      if (table.ok()) RequireStableForm(*table);
      break;
    }
    case 1: {
      velkor::Result<std::string> sealed =
          velkor::sync::Seal(rest, velkor::sync::DeriveAesKey(kApiKey));
      REQUIRE(sealed.ok());
      velkor::Result<velkor::proxy::RoutingTable> table = ReadFile(*sealed);
      REQUIRE(table.ok() == velkor::proxy::RoutingTableFromJson(rest).ok());
      if (table.ok()) RequireStableForm(*table);
      break;
    }
    default: {
      velkor::Result<velkor::proxy::RoutingTable> table = velkor::proxy::RoutingTableFromJson(rest);
      if (table.ok()) RequireStableForm(*table);
      break;
    }
  }
  return 0;
}
