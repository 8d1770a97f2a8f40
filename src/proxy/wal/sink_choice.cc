/*
 * Finds the route, then the sink map whose type matches, primary first.
 */
#include "proxy/wal/sink_choice.h"

namespace velkor::proxy::wal {

SinkChoice ChooseSink(const RoutingTable& table, std::string_view route_id,
                      std::string_view dest_type) {
  SinkChoice choice;
  choice.route = table.FindRoute(route_id);
  // With no route, config stays null as well.
  if (!choice.route) return choice;
  const Route& route = *choice.route;
  if (route.sink_type == dest_type) {
    // A matching primary with no map leaves config null; the secondary is not tried.
    if (route.sink_config) choice.config = &*route.sink_config;
  } else if (route.secondary_sink_type == dest_type) {
    if (route.secondary_sink_config) choice.config = &*route.secondary_sink_config;
  }
  return choice;
}

}  // namespace velkor::proxy::wal
