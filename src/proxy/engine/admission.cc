/*
 * Decides from the request header alone whether an ingest request goes on to its body. Admit runs
 * fixed checks in order: health path, declared size, the routing snapshot with account and agent
 * status, route match, bearer token, and rate limit. Each refusal counts a failure in metrics,
 * globally before a route is known and per route after. On admission it keeps the snapshot and a
 * pointer into it in AdmittedRequest, so the route stays valid for as long as that snapshot is
 * held.
 */
#include "proxy/engine/admission.h"

#include "common/text.h"

namespace velkor::proxy {
namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kBearerPrefix = "bearer ";

}  // namespace

// The first match in table order wins; an empty host or prefix matches anything, and the host is
// compared exactly.
const Route* MatchRoute(const RoutingTable& table, std::string_view host, std::string_view path) {
  if (!table.routes) return nullptr;
  for (const Route& route : *table.routes) {
    const Matchers& m = route.matchers;
    if (!m.host.empty() && m.host != host) continue;
    if (!m.path_prefix.empty() && !path.starts_with(m.path_prefix)) continue;
    return &route;
  }
  return nullptr;
}

bool Authorized(const Route& route, std::string_view header) {
  // The prefix is case-insensitive, and one repeated prefix is stripped too: "Bearer Bearer abc"
  // yields the token "abc".
  if (header.empty() || !HasPrefixFold(header, kBearerPrefix)) return false;
  std::string_view token = TrimSpace(header.substr(kBearerPrefix.size()));
  if (HasPrefixFold(token, kBearerPrefix)) token = TrimSpace(token.substr(kBearerPrefix.size()));
  if (token.empty()) return false;
  // Both comparisons always run, in constant time, so timing tells nothing.
  bool current = ConstantTimeEquals(token, route.auth_token);
  bool previous =
      !route.previous_auth_token.empty() && ConstantTimeEquals(token, route.previous_auth_token);
  // A bitwise | keeps both comparisons evaluated.
  return current | previous;
}

std::optional<Answer> Admit(const ServerRequest& request, const ThreadSafeConfig& routing,
                            Metrics& metrics, AdmittedRequest& admitted) {
  // Health is answered before any check and is not counted as a failure.
  if (request.path == kHealthPath) return kAnswerOk;

  auto refuse = [&](const Answer& answer) {
    metrics.totals.AddFailed();
    return answer;
  };
  // Only a declared length is checked here; a request without one passes this step.
  if (request.content_length && *request.content_length > kMaxBodyBytes) {
    return refuse(kAnswerPayloadTooLarge);
  }

  std::shared_ptr<const RoutingTable> table = routing.Load();
  // With no snapshot loaded yet, every request gets 404.
  if (!table) return refuse(kAnswerNotFound);
  if (table->account_status == "inactive") return refuse(kAnswerAccountInactive);
  if (table->agent_status == "deleted") return refuse(kAnswerAgentDeleted);
  if (table->agent_status == "inactive") return refuse(kAnswerAgentInactive);

  const Route* route = MatchRoute(*table, request.host, request.path);
  if (route == nullptr) return refuse(kAnswerNotFound);

  auto refuse_for_route = [&](const Answer& answer) {
    metrics.CountFailed(route->id);
    return answer;
  };
  if (route->auth_enabled == "true" && !Authorized(*route, request.Header("Authorization"))) {
    return refuse_for_route(kAnswerUnauthorized);
  }
  // The limiter is consulted only after authentication passes, so requests refused for their token
  // never reach it.
  if (route->limiter && !route->limiter->Allow()) return refuse_for_route(kAnswerTooManyRequests);

  // Moving the snapshot keeps the route pointer valid, since it points into that same table.
  admitted.table = std::move(table);
  admitted.route = route;
  return std::nullopt;
}

}  // namespace velkor::proxy
