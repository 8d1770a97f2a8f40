#include "proxy/engine/payload.h"

#include <optional>
#include <span>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "proxy/engine/json_elements.h"
#include "proxy/engine/msgpack_elements.h"
#include "proxy/engine/parsers.h"
#include "proxy/processors/processors.h"

namespace velkor::proxy {
namespace {

// Keys a record's message text is taken from, in order of precedence.
constexpr std::string_view kMessageKeys[] = {"message", "log", "msg", "MESSAGE"};

const std::string* MessageText(const json::Object& record) {
  for (std::string_view key : kMessageKeys) {
    if (const std::string* text = record.GetString(key)) return text;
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
      return from(ParseLogFmt(text));
    case ParserKind::kApacheAccess:
      return from(ParseApacheAccess(text));
    case ParserKind::kApacheError:
      return from(ParseApacheError(text));
    case ParserKind::kSyslog:
      return from(ParseSyslog(text));
    case ParserKind::kNginxAccess:
      return from(ParseNginxAccess(text));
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

PayloadHandler::PayloadHandler(Metrics& metrics, PayloadStore& store, TapSink& taps,
                               const Clock& clock)
    : metrics_(metrics), store_(store), taps_(taps), clock_(clock) {}

ServerResponse PayloadHandler::Handle(const AdmittedRequest& admitted, std::string_view path,
                                      std::string& body, std::string_view content_type) {
  const RoutingTable& table = *admitted.table;
  const Route& route = *admitted.route;
  // A table from routing synchronisation comes compiled; one assembled by
  // hand is compiled for this request.
  std::optional<CompiledRoute> uncompiled;
  const CompiledRoute& compiled =
      route.compiled ? *route.compiled : uncompiled.emplace(CompileRoute(route));
  const ParserKind parser = compiled.parser;
  const bool has_processors = compiled.has_processors;

  // Raw path: the body is stored as it came, never decoded.
  if (body.empty() || table.IsPassThrough(clock_) ||
      (!has_processors && parser == ParserKind::kRaw && !table.HasActiveTaps())) {
    if (!body.empty() && table.IsTapActive(route.id)) {
      json::Object tap;
      tap.Set("raw_payload", json::Value(std::string_view(body)));
      taps_.EnqueueTap(route.id, json::Value(std::move(tap)));
    }
    return ToResponse(Dispatch(route, body, body.size()));
  }

  // Record path. An array is checked once without building anything, a pass
  // that also notes where its records (objects and nulls) stand; they are then
  // handled one at a time: only the body, the output, those positions (8 bytes
  // a record) and the record at hand are ever in memory, whatever the body holds.
  // Newline-delimited JSON and msgpack, when declared, are read the same way,
  // one line or one item at a time.
  std::string_view trimmed = TrimSpace(body);
  enum class Shape { kArray, kObject, kMessage, kLines, kMsgpack } shape = Shape::kMessage;
  switch (BodyFormatOf(content_type)) {
    case BodyFormat::kJsonLines:
      shape = Shape::kLines;
      break;
    case BodyFormat::kMsgpack:
      if (!IsValidMsgpack(body)) {
        metrics_.CountFailed(route.id);
        return ToResponse(kAnswerInvalidMsgpack);
      }
      shape = Shape::kMsgpack;
      break;
    case BodyFormat::kJson:
      break;
  }
  json::Value whole;                        // the record of an object or message body
  std::vector<json::ElementSpan> elements;  // the records of an array body
  if (shape == Shape::kLines || shape == Shape::kMsgpack) {
    // cut below
  } else if (!trimmed.empty() && trimmed.front() == '[') {
    constexpr unsigned kRecords =
        json::KindBit(json::Type::kObject) | json::KindBit(json::Type::kNull);
    if (json::IsValid(trimmed, kRecords, &elements)) shape = Shape::kArray;
  } else if (!trimmed.empty() && trimmed.front() == '{') {
    Result<json::Value> parsed = json::Parse(trimmed);
    if (parsed.ok()) {
      shape = Shape::kObject;
      whole = std::move(parsed).value();
    }
  }
  if (shape == Shape::kMessage) {
    json::Object wrapper;
    wrapper.Set("message", json::Value(std::string_view(body)));
    whole = json::Value(std::move(wrapper));
  }

  const bool tapped = table.IsTapActive(route.id);
  const bool secondary =
      !route.secondary_sink_type.empty() && route.secondary_sink_type != "blackhole";

  std::string payload;
  // Untouched capacity costs address space, not memory; it spares the copies
  // of doubling while the output grows to about the body's size.
  payload.reserve(
      shape == Shape::kArray || shape == Shape::kLines ? body.size() + body.size() / 8 + 2 : 0);
  payload.push_back('[');
  uint64_t kept = 0;
  uint64_t dropped = 0;
  // Handles one record; not kKept when a dropped record could not be stored
  // for the secondary destination. `text` is the record's incoming text.
  auto handle = [&](json::Value& record, std::string_view text) -> Enqueued {
    if (record.IsObject() && parser != ParserKind::kNone && parser != ParserKind::kRaw) {
      ParseAndMerge(parser, record.AsObject());
    }
    if (tapped) taps_.EnqueueTap(route.id, record);
    if (compiled.chain.Apply(record, path, clock_)) {
      ++dropped;
      if (secondary) {
        // A message body's element is the wrapper as it came in, before any
        // processor touched it; written only when needed.
        std::string message_element;
        if (shape == Shape::kMessage) {
          message_element = "{\"message\":";
          json::WriteString(body, &message_element);
          message_element.push_back('}');
          text = message_element;
        }
        return store_.Enqueue(route.id, route.secondary_sink_type, text);
      }
      return Enqueued::kKept;
    }
    if (kept++ > 0) payload.push_back(',');
    json::Write(record, &payload);
    return Enqueued::kKept;
  };

  // Elements that are neither objects nor null are not records at all and
  // are passed over. A null element is an absent record: it has no message,
  // the tap receives null, the mutator's "add" has nothing to add to and skips
  // it, and when kept it is written as null, so the stored array keeps the
  // client's order.
  if (shape == Shape::kArray) {
    json::Reader reader;
    json::Value record;
    for (const json::ElementSpan& span : elements) {
      std::string_view text = trimmed.substr(span.offset, span.size);
      if (text.front() == '{') {
        Result<json::Value> parsed = reader.Parse(text);
        if (!parsed.ok()) continue;  // cannot happen: the whole array was valid
        record = std::move(parsed).value();
      } else {
        record = json::Value();
      }
      if (Enqueued e = handle(record, text); e != Enqueued::kKept) {
        return ToResponse(Unstored(route, e));
      }
    }
  } else if (shape == Shape::kLines) {
    // Each line is read on its own; a line that is not JSON at all keeps its
    // text as a message record, as a body that is not JSON does.
    json::Reader reader;
    LineElementCutter cutter(body);
    std::string_view text;
    std::string wrapped;
    json::Value record;
    while (cutter.Next(&text)) {
      Result<json::Value> parsed = reader.Parse(text);
      if (parsed.ok()) {
        record = std::move(parsed).value();
        if (!record.IsObject() && !record.IsNull()) continue;
      } else {
        json::Object wrapper;
        wrapper.Set("message", json::Value(text));
        record = json::Value(std::move(wrapper));
        wrapped.clear();
        json::Write(record, &wrapped);
        text = wrapped;
      }
      if (Enqueued e = handle(record, text); e != Enqueued::kKept) {
        return ToResponse(Unstored(route, e));
      }
    }
  } else if (shape == Shape::kMsgpack) {
    // A decoded item's incoming text, for the secondary destination, is its
    // JSON form before parsing; made only when a secondary destination is set.
    MsgpackElementReader reader(body);
    json::Value record;
    std::string text;
    while (reader.Next(&record)) {
      if (!record.IsObject() && !record.IsNull()) continue;
      text.clear();
      if (secondary) json::Write(record, &text);
      if (Enqueued e = handle(record, text); e != Enqueued::kKept) {
        return ToResponse(Unstored(route, e));
      }
    }
  } else if (Enqueued e = handle(whole, trimmed); e != Enqueued::kKept) {
    return ToResponse(Unstored(route, e));
  }
  payload.push_back(']');

  if (dropped > 0) metrics_.CountFiltered(route.id, dropped);
  if (kept == 0) return ToResponse(kAnswerFiltered);
  return ToResponse(Dispatch(route, payload, body.size()));
}

Answer PayloadHandler::Dispatch(const Route& route, std::string_view payload, size_t body_length) {
  const bool blackhole = route.sink_type == "blackhole";
  if (!blackhole) {
    if (Enqueued e = store_.Enqueue(route.id, route.sink_type, payload); e != Enqueued::kKept) {
      return Unstored(route, e);
    }
  }
  metrics_.CountRouted(route.id, body_length);
  return blackhole ? kAnswerRouted : kAnswerOk;
}

// The payload could not be kept: the client must not hear success.
Answer PayloadHandler::Unstored(const Route& route, Enqueued why) {
  metrics_.CountFailed(route.id);
  return why == Enqueued::kFull ? kAnswerStoreFull : kAnswerServiceUnavailable;
}

}  // namespace velkor::proxy
