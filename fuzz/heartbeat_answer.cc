// A heartbeat answer body as the control plane might send it, run through the
// whole synchronisation path: strict decoding, table building, publication and
// the encrypted cache. A table that was published must read back from the
// cache with the same JSON form (once invalid UTF-8 has become U+FFFD).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "config/config.h"
#include "fuzz_check.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"
#include "sync/answer_decoder.h"
#include "sync/cache.h"
#include "sync/routing_sync.h"

namespace {

using fuzz_check::RequireSameForm;
using fuzz_check::RewrittenTable;

const std::string& ConfigDir() {
  static const std::string dir = fuzz_check::QuietTempDir("velkor-fuzz-answer") + "/config";
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string& dir = ConfigDir();

  velkor::config::Config config;
  config.agent_api_key = "fuzz-agent-key-0123456789";
  config.agent_id = "fuzz-agent";
  velkor::proxy::ThreadSafeConfig holder;
  velkor::proxy::Metrics metrics;
  velkor::FakeClock clock;
  velkor::sync::RoutingCache cache(dir);
  ::unlink(cache.path().c_str());
  velkor::sync::RoutingSync sync(config, holder, metrics, cache, clock,
                                 [] { return std::string("binary"); });

  const bool decodes = velkor::sync::DecodeHeartbeatResponse(body).ok();
  sync.OnAnswer(200, body);
  std::shared_ptr<const velkor::proxy::RoutingTable> published = holder.Load();
  REQUIRE(decodes == (published != nullptr));
  if (!published) return 0;

  velkor::Result<velkor::proxy::RoutingTable> cached = cache.Read(config.agent_api_key);
  REQUIRE(cached.ok());
  RequireSameForm(velkor::proxy::ToJson(*cached),
                  RewrittenTable(velkor::proxy::ToJson(*published)));
  return 0;
}
