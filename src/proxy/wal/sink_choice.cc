#include "proxy/wal/sink_choice.h"

namespace velkor::proxy::wal {

SinkChoice ChooseSink(const RoutingTable& table, std::string_view route_id,
                      std::string_view dest_type) {
  SinkChoice choice;
  if (!table.routes) return choice;
  for (const Route& route : *table.routes) {
    if (route.id != route_id) continue;
    choice.route = &route;
    if (route.sink_type == dest_type) {
      if (route.sink_config) choice.config = &*route.sink_config;
    } else if (route.secondary_sink_type == dest_type) {
      if (route.secondary_sink_config) choice.config = &*route.secondary_sink_config;
    }
    return choice;
  }
  return choice;
}

const std::string* ConfigString(const json::Object* config, std::string_view key) {
  if (!config) return nullptr;
  const json::Value* v = config->Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

}  // namespace velkor::proxy::wal
