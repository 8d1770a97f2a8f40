#include "proxy/engine/admission.h"

#include "common/text.h"

namespace velkor::proxy {
namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kBearerPrefix = "bearer ";

}  // namespace

const Route* MatchRoute(const RoutingTable& table, std::string_view host, std::string_view path) {
  if (!table.Routes) return nullptr;
  for (const Route& route : *table.Routes) {
    const Matchers& m = route.matchers;
    if (!m.Host.empty() && m.Host != host) continue;
    if (!m.PathPrefix.empty() && !path.starts_with(m.PathPrefix)) continue;
    return &route;
  }
  return nullptr;
}

bool Authorized(const Route& route, std::string_view header) {
  if (header.empty() || !HasPrefixFold(header, kBearerPrefix)) return false;
  std::string_view token = TrimSpace(header.substr(kBearerPrefix.size()));
  if (HasPrefixFold(token, kBearerPrefix)) token = TrimSpace(token.substr(kBearerPrefix.size()));
  if (token.empty()) return false;
  // Both comparisons always run, in constant time, so timing tells nothing.
  bool current = ConstantTimeEquals(token, route.AuthToken);
  bool previous =
      !route.PreviousAuthToken.empty() && ConstantTimeEquals(token, route.PreviousAuthToken);
  return current | previous;
}

std::optional<Answer> Admit(const ServerRequest& request, const ThreadSafeConfig& routing,
                            Metrics& metrics, AdmittedRequest& admitted) {
  if (request.path == kHealthPath) return kAnswerOk;

  auto refuse = [&](const Answer& answer) {
    metrics.totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
    return answer;
  };
  if (request.content_length && *request.content_length > kMaxBodyBytes) {
    return refuse(kAnswerPayloadTooLarge);
  }

  std::shared_ptr<const RoutingTable> table = routing.Load();
  if (!table) return refuse(kAnswerNotFound);
  if (table->AccountStatus == "inactive") return refuse(kAnswerAccountInactive);
  if (table->AgentStatus == "deleted") return refuse(kAnswerAgentDeleted);
  if (table->AgentStatus == "inactive") return refuse(kAnswerAgentInactive);

  const Route* route = MatchRoute(*table, request.host, request.path);
  if (route == nullptr) return refuse(kAnswerNotFound);

  auto refuse_for_route = [&](const Answer& answer) {
    metrics.CountFailed(route->ID);
    return answer;
  };
  if (route->AuthEnabled == "true" && !Authorized(*route, request.Header("Authorization"))) {
    return refuse_for_route(kAnswerUnauthorized);
  }
  if (route->Limiter && !route->Limiter->Allow()) return refuse_for_route(kAnswerTooManyRequests);

  admitted.table = std::move(table);
  admitted.route = route;
  return std::nullopt;
}

}  // namespace velkor::proxy
