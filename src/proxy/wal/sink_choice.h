#pragma once
// Which sink configuration an entry is delivered with. Shared by the HTTP
// forwarder and the batch sweeper so both read a route the same way.
#include <string>
#include <string_view>

#include "common/value.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy::wal {

struct SinkChoice {
  const Route* route = nullptr;          // first route with the entry's id, or none
  const json::Object* config = nullptr;  // none when no sink of the type (or no map)

  // The sink's setting `key` when it is a JSON string; nullptr when it is
  // missing, not a string, or there is no sink.
  const std::string* Setting(std::string_view key) const {
    return config ? config->GetString(key) : nullptr;
  }
};

// The route is the first one whose ID equals route_id. Its primary sink wins
// when its type equals dest_type (also when both sinks have that type), else
// the secondary sink when its type does. Comparisons are exact.
SinkChoice ChooseSink(const RoutingTable& table, std::string_view route_id,
                      std::string_view dest_type);

}  // namespace velkor::proxy::wal
