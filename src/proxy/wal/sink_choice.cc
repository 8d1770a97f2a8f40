#include "proxy/wal/sink_choice.h"

namespace velkor::proxy::wal {

SinkChoice ChooseSink(const RoutingTable& table, std::string_view route_id,
                      std::string_view dest_type) {
  SinkChoice choice;
  if (!table.Routes) return choice;
  for (const Route& route : *table.Routes) {
    if (route.ID != route_id) continue;
    choice.route = &route;
    if (route.SinkType == dest_type) {
      if (route.SinkConfig) choice.config = &*route.SinkConfig;
    } else if (route.SecondarySinkType == dest_type) {
      if (route.SecondarySinkConfig) choice.config = &*route.SecondarySinkConfig;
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
