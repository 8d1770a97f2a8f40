/*
 * Picks which of a route's two sink configurations applies to an entry type, reads string values
 * out of a configuration object, and parses strictly formatted signed decimal integers; the three
 * functions are independent and keep no state.
 */
#include "proxy/state/sink_config.h"

#include <charconv>

namespace velkor::proxy {

const json::Object* ChooseSinkConfig(const Route& route, std::string_view dest_type) {
  const std::optional<json::Object>* chosen = nullptr;
  if (route.SinkType == dest_type) {
    chosen = &route.SinkConfig;
  } else if (route.SecondarySinkType == dest_type) {
    chosen = &route.SecondarySinkConfig;
  }
  // The result points into route, so it stays valid only while route lives and its configuration
  // is not replaced.
  return chosen && chosen->has_value() ? &chosen->value() : nullptr;
}

std::string_view ConfigString(const json::Object& config, std::string_view key) {
  const json::Value* v = config.Find(key);
  if (!v || !v->IsString()) return {};
  return v->AsString();
}

std::optional<int64_t> ParseDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the minimum int64 parses too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The digit loop above already rejects anything from_chars would stop at, so an error here means
  // a value beyond uint64.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  // Example: "-9223372036854775808" reads as magnitude kMaxPositive + 1, which cannot be negated
  // as an int64, so INT64_MIN is returned directly; one more is refused.
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

}  // namespace velkor::proxy
