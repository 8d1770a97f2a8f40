#include "proxy/engine/payload.h"

#include <span>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "proxy/engine/json_elements.h"
#include "proxy/engine/parsers.h"
#include "proxy/processors/processors.h"

namespace velkor::proxy {
namespace {

// Keys a record's message text is taken from, in order of precedence.
constexpr std::string_view kMessageKeys[] = {"message", "log", "msg", "MESSAGE"};

const std::string* MessageText(const json::Object& record) {
  for (std::string_view key : kMessageKeys) {
    const json::Value* v = record.Find(key);
    if (v != nullptr && v->IsString()) return &v->AsString();
  }
  return nullptr;
}

// Parses a message text with the route's parser. Empty optional: leave the
// record as it is (no match, not an object, or JSON null).
std::optional<json::Object> ParseMessage(ParserKind parser, const std::string& text) {
  auto from = [](Result<json::Object> r) -> std::optional<json::Object> {
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  };
  switch (parser) {
    case ParserKind::kJson: {
      // Only an object yields fields, and an object's text starts with "{":
      // plain message text is settled without running the reader.
      const size_t first = text.find_first_not_of(" \t\n\r");
      if (first == std::string::npos || text[first] != '{') return std::nullopt;
      Result<json::Value> v = json::Parse(text);
      if (!v.ok() || !v->IsObject()) return std::nullopt;
      return std::move(v->AsObject());
    }
    case ParserKind::kLogfmt:
      return from(parseLogFmt(text));
    case ParserKind::kApacheAccess:
      return from(parseApacheAccess(text));
    case ParserKind::kApacheError:
      return from(parseApacheError(text));
    case ParserKind::kSyslog:
      return from(parseSyslog(text));
    case ParserKind::kNginxAccess:
      return from(parseNginxAccess(text));
    case ParserKind::kNone:
    case ParserKind::kRaw:
      return std::nullopt;
  }
  return std::nullopt;
}

void ParseAndMerge(ParserKind parser, json::Object& record) {
  const std::string* text = MessageText(record);
  if (text == nullptr || text->empty()) return;
  std::optional<json::Object> fields = ParseMessage(parser, *text);
  if (!fields) return;
  for (std::string_view key : kMessageKeys) record.Erase(key);
  for (auto& [key, value] : *fields) record.Set(key, std::move(value));
}

}  // namespace

ParserKind NormalizeParser(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
  if (n == "raw") return ParserKind::kRaw;
  if (n == "json") return ParserKind::kJson;
  if (n == "logfmt") return ParserKind::kLogfmt;
  if (n == "apache_access") return ParserKind::kApacheAccess;
  if (n == "apache_error") return ParserKind::kApacheError;
  if (n == "syslog") return ParserKind::kSyslog;
  if (n == "nginx_access") return ParserKind::kNginxAccess;
  return ParserKind::kNone;
}

PayloadHandler::PayloadHandler(Metrics& metrics, PayloadStore& store, TapSink& taps,
                               const Clock& clock)
    : metrics_(metrics), store_(store), taps_(taps), clock_(clock) {}

ServerResponse PayloadHandler::Handle(const AdmittedRequest& admitted, std::string_view path,
                                      std::string& body) {
  const RoutingTable& table = *admitted.table;
  const Route& route = *admitted.route;
  const ParserKind parser = NormalizeParser(route.Parser);
  const bool has_processors = route.PayloadProcessors && !route.PayloadProcessors->empty();

  // Raw path: the body is stored as it came, never decoded.
  if (body.empty() || table.IsPassThrough(clock_) ||
      (!has_processors && parser == ParserKind::kRaw && !table.HasActiveTaps())) {
    if (!body.empty() && table.IsTapActive(route.ID)) {
      json::Object tap;
      tap.Set("raw_payload", json::Value(std::string_view(body)));
      taps_.EnqueueTap(route.ID, json::Value(std::move(tap)));
    }
    return ToResponse(Dispatch(route, body, body.size()));
  }

  // Record path: cut the body into elements.
  std::string_view trimmed = TrimSpace(body);
  json::Value root;
  enum class Shape { kArray, kObject, kMessage } shape = Shape::kMessage;
  if (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == '{')) {
    Result<json::Value> parsed = json::Parse(trimmed);
    if (parsed.ok() && (parsed->IsArray() || parsed->IsObject())) {
      shape = parsed->IsArray() ? Shape::kArray : Shape::kObject;
      root = std::move(parsed).value();
    }
  }
  std::string message_element;  // the element made from a body that is not JSON
  if (shape == Shape::kMessage) {
    json::Object wrapper;
    wrapper.Set("message", json::Value(std::string_view(body)));
    root = json::Value(std::move(wrapper));
    message_element = json::Write(root);
  }
  std::span<json::Value> elements = shape == Shape::kArray ? std::span<json::Value>(root.AsArray())
                                                           : std::span<json::Value>(&root, 1);

  // The incoming text of each element, cut only when a dropped record needs it.
  std::vector<std::string_view> element_texts;
  auto element_text = [&](size_t i) -> std::string_view {
    if (shape == Shape::kObject) return trimmed;
    if (shape == Shape::kMessage) return message_element;
    if (element_texts.empty()) element_texts = SplitArrayElements(trimmed);
    return i < element_texts.size() ? element_texts[i] : std::string_view();
  };

  const bool tapped = table.IsTapActive(route.ID);
  const bool secondary = !route.SecondarySinkType.empty() && route.SecondarySinkType != "blackhole";
  std::span<const PayloadProcessor> processors;
  if (route.PayloadProcessors) processors = *route.PayloadProcessors;

  std::string payload = "[";
  uint64_t kept = 0;
  uint64_t dropped = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    json::Value& record = elements[i];
    // Elements that are neither objects nor null are not records at all. A null
    // element is an absent record: it has no message, the tap receives null, the
    // mutator's "add" has nothing to add to and skips it, and when kept it is
    // written as null, so the stored array keeps the client's element order.
    if (!record.IsObject() && !record.IsNull()) continue;
    if (record.IsObject() && parser != ParserKind::kNone && parser != ParserKind::kRaw) {
      ParseAndMerge(parser, record.AsObject());
    }
    if (tapped) taps_.EnqueueTap(route.ID, record);
    if (processors::ApplyProcessors(record, processors, path, clock_)) {
      ++dropped;
      if (secondary && !store_.Enqueue(route.ID, route.SecondarySinkType, element_text(i))) {
        return ToResponse(Unstored(route));
      }
      continue;
    }
    if (kept++ > 0) payload.push_back(',');
    json::Write(record, &payload);
  }
  payload.push_back(']');

  if (dropped > 0) {
    metrics_.totals.totalFilteredLogs.fetch_add(dropped, std::memory_order_relaxed);
    if (PipelineMetrics* m = metrics_.registry.Find(route.ID)) {
      m->FilteredLogs.fetch_add(dropped, std::memory_order_relaxed);
    }
  }
  if (kept == 0) return ToResponse(kAnswerFiltered);
  return ToResponse(Dispatch(route, payload, body.size()));
}

Answer PayloadHandler::Dispatch(const Route& route, std::string_view payload, size_t body_length) {
  const bool blackhole = route.SinkType == "blackhole";
  if (!blackhole && !store_.Enqueue(route.ID, route.SinkType, payload)) return Unstored(route);
  metrics_.totals.totalRoutedLogs.fetch_add(1, std::memory_order_relaxed);
  metrics_.totals.totalRoutedLogBytes.fetch_add(body_length, std::memory_order_relaxed);
  if (PipelineMetrics* m = metrics_.registry.Find(route.ID)) {
    m->RoutedLogs.fetch_add(1, std::memory_order_relaxed);
    m->RoutedLogBytes.fetch_add(body_length, std::memory_order_relaxed);
  }
  return blackhole ? kAnswerRouted : kAnswerOk;
}

// The payload could not be kept: the client must not hear success.
Answer PayloadHandler::Unstored(const Route& route) {
  metrics_.totals.totalFailedLogs.fetch_add(1, std::memory_order_relaxed);
  metrics_.AddFailed(route.ID);
  return store_.AtCapacity() ? kAnswerStoreFull : kAnswerServiceUnavailable;
}

}  // namespace velkor::proxy
