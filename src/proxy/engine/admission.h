#pragma once
// Admission of an ingest request, decided on its header alone: health, declared
// size, account and agent status, route, bearer token, rate limit.
#include <memory>
#include <optional>

#include "common/http_server.h"
#include "proxy/engine/answers.h"
#include "proxy/metrics/metrics.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy {

// Bodies of exactly this size are accepted.
inline constexpr uint64_t kMaxBodyBytes = 10485760;

// What an admitted request carries into the body phase: the one snapshot read
// for it and its route inside that snapshot. One per connection, reused.
struct AdmittedRequest : HandlerScope {
  std::shared_ptr<const RoutingTable> table;
  const Route* route = nullptr;
};

// Runs the checks in order. Returns the refusal (counted in metrics), or
// nullopt when the request is admitted, with `admitted` filled.
std::optional<Answer> Admit(const ServerRequest& request, const ThreadSafeConfig& routing,
                            Metrics& metrics, AdmittedRequest& admitted);

// The first route (in table order) whose host and path prefix match, or nullptr.
const Route* MatchRoute(const RoutingTable& table, std::string_view host, std::string_view path);

// Bearer-token check of a route with authentication on.
bool Authorized(const Route& route, std::string_view authorization_header);

}  // namespace velkor::proxy
