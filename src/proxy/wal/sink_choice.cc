#include "proxy/wal/sink_choice.h"

namespace velkor::proxy::wal {

SinkChoice ChooseSink(const RoutingTable& table, std::string_view route_id,
                      std::string_view dest_type) {
  SinkChoice choice;
  choice.route = table.FindRoute(route_id);
  if (!choice.route) return choice;
  const Route& route = *choice.route;
  if (route.SinkType == dest_type) {
    if (route.SinkConfig) choice.config = &*route.SinkConfig;
  } else if (route.SecondarySinkType == dest_type) {
    if (route.SecondarySinkConfig) choice.config = &*route.SecondarySinkConfig;
  }
  return choice;
}

const std::string* ConfigString(const json::Object* config, std::string_view key) {
  return config ? config->GetString(key) : nullptr;
}

}  // namespace velkor::proxy::wal
