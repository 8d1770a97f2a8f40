/*
 * Decodes a heartbeat answer into heartbeatResponse in two passes. json::Parse builds the tree,
 * then Decoder walks it member by member, finding names exactly or by ASCII case folding. It
 * leaves null or missing members untouched and stops at the first type mismatch with a "json:
 * cannot unmarshal" error. Because the tree stores numbers as doubles, the first numeric
 * rate_limit_req_sec triggers one scan of the raw body, which recovers the literal text of each
 * pipeline number. Decoder holds only a view of the body, so the body must outlive it.
 */
#include "sync/answer_decoder.h"

#include <charconv>
#include <map>
#include <tuple>

#include "common/json.h"

namespace velkor::sync {
namespace {

// json::Parse keeps numbers as doubles, but "rate_limit_req_sec" must be an
// integer literal: 5.0 and 5e0 are refused although they equal 5. This scan
// over text the reader has already accepted finds the literal of every number
// at <root>.<key>[i].<key>, keyed by the exact member names, the last
// duplicate winning as it does in the parsed objects.
using LiteralKey = std::tuple<std::string, size_t, std::string>;
using Literals = std::map<LiteralKey, std::string_view>;

// Returns the index just past the closing quote; a backslash skips the next byte, so for the six
// bytes "a\"b" (quotes included) starting at 0 the result is 6.
size_t StringEnd(std::string_view text, size_t open_quote) {
  size_t i = open_quote + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

std::string DecodeKey(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) {
    // Without escapes the name is the text between the quotes, so the parser runs only when
    // decoding is needed.
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  // Escapes decode exactly as the reader decoded the tree's keys.
  Result<json::Value> v = json::Parse(quoted);
  return v.ok() && v->IsString() ? v->AsString() : std::string();
}

Literals ScanPipelineNumbers(std::string_view text) {
  struct Frame {
    bool object;
    bool expect_key;
    size_t index;
    std::string key;
  };
  std::vector<Frame> stack;
  Literals out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{' || c == '[') {
      // Only an object starts out expecting a key; an array frame just counts elements from 0.
      stack.push_back(Frame{c == '{', c == '{', 0, {}});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      ++i;
    } else if (c == ',') {
      if (!stack.empty()) {
        if (stack.back().object) {
          // After a ',' in an object the next string is a member name again; in an array the comma
          // moves to the next index.
          stack.back().expect_key = true;
        } else {
          ++stack.back().index;
        }
      }
      ++i;
    } else if (c == '"') {
      size_t end = StringEnd(text, i);
      // Strings in value position are skipped whole, so digits inside them are never taken for
      // numbers.
      if (!stack.empty() && stack.back().object && stack.back().expect_key) {
        stack.back().key = DecodeKey(text.substr(i, end - i));
        stack.back().expect_key = false;
      }
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i;
      // Takes the longest run of number characters, so "5.0" and "5e0" are kept as written rather
      // than as their value.
      while (end < text.size() &&
             std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      // Only numbers directly in an object inside an array inside the root object are recorded: in
      // {"pipelines":[{"id":"a"},{"rate_limit_req_sec":5.0}]} the entry is ("pipelines", 1,
      // "rate_limit_req_sec") with text "5.0".
      if (stack.size() == 3 && stack[0].object && !stack[1].object && stack[2].object) {
        out[LiteralKey(stack[0].key, stack[1].index, stack[2].key)] = text.substr(i, end - i);
      }
      i = end;
    } else {
      ++i;  // blanks, ':' and the letters of true/false/null
    }
  }
  return out;
}

const char* TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "bool";
    case json::Type::kNumber:
      return "number";
    case json::Type::kString:
      return "string";
    case json::Type::kArray:
      return "array";
    case json::Type::kObject:
      return "object";
  }
  // Reached only for a type value the switch does not list.
  return "value";
}

// Folds only A to Z; every other byte, including non-ASCII ones, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for a field: the exact name first, else the first member whose
// name equals it regardless of letter case. *key receives the member's name.
const json::Value* Member(const json::Object& o, std::string_view name, std::string* key) {
  if (const json::Value* v = o.Find(name)) {
    if (key) *key = std::string(name);
    return v;
  }
  for (const auto& [k, v] : o) {
    if (EqualFoldASCII(k, name)) {
      if (key) *key = k;
      return &v;
    }
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(std::string_view body) : body_(body) {}

  // A null root succeeds with out untouched. Members are decoded in a fixed order and the first
  // error returns at once, leaving out partly filled.
  Status Response(const json::Value& root, heartbeatResponse* out) {
    if (root.IsNull()) return Status::Ok();
    if (!root.IsObject()) return TypeError(root, "the answer", "object");
    const json::Object& o = root.AsObject();
    if (Status e = String(o, "status", "", &out->Status); !e.ok()) return e;
    if (Status e = String(o, "accountStatus", "", &out->AccountStatus); !e.ok()) return e;
    if (Status e = String(o, "agentStatus", "", &out->AgentStatus); !e.ok()) return e;
    if (Status e = String(o, "agentName", "", &out->AgentName); !e.ok()) return e;
    if (Status e = String(o, "environmentName", "", &out->EnvironmentName); !e.ok()) return e;
    // The member's actual spelling, such as "Pipelines", is kept because the literal map is keyed
    // by it.
    std::string pipelines_key;
    if (const json::Value* v = Member(o, "pipelines", &pipelines_key); v && !v->IsNull()) {
      if (!v->IsArray()) return TypeError(*v, "pipelines", "array");
      // emplace makes the field present even for [], which stays distinct from a missing or null
      // member.
      out->Pipelines.emplace();
      const json::Array& items = v->AsArray();
      for (size_t i = 0; i < items.size(); ++i) {
        pipelineDefinition p;
        // A null element passes as a default pipeline, so indexes in out match indexes in the
        // body.
        if (Status e = Pipeline(items[i], pipelines_key, i, &p); !e.ok()) return e;
        out->Pipelines->push_back(std::move(p));
      }
    }
    if (const json::Value* v = Member(o, "active_taps", nullptr); v && !v->IsNull()) {
      if (!v->IsArray()) return TypeError(*v, "active_taps", "array");
      out->ActiveTaps.emplace();
      for (const json::Value& item : v->AsArray()) {
        // A null tap becomes an empty string rather than an error.
        if (item.IsNull()) {
          out->ActiveTaps->emplace_back();
        } else if (item.IsString()) {
          out->ActiveTaps->push_back(item.AsString());
        } else {
          return TypeError(item, "active_taps[]", "string");
        }
      }
    }
    return Status::Ok();
  }

 private:
  // Messages read like "json: cannot unmarshal number into pipelines[0].id of type string".
  static Error TypeError(const json::Value& v, const std::string& where, const char* want) {
    return Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into " + where +
                 " of type " + want);
  }

  // where is the path prefix for messages: "" at the top level, "pipelines[2]." inside a pipeline.
  static Status String(const json::Object& o, std::string_view name, const std::string& where,
                       std::string* out) {
    const json::Value* v = Member(o, name, nullptr);
    if (!v || v->IsNull()) return Status::Ok();
    if (!v->IsString()) return TypeError(*v, where + std::string(name), "string");
    *out = v->AsString();
    return Status::Ok();
  }

  static Status Map(const json::Object& o, std::string_view name, const std::string& where,
                    std::optional<json::Object>* out) {
    const json::Value* v = Member(o, name, nullptr);
    if (!v || v->IsNull()) return Status::Ok();
    if (!v->IsObject()) return TypeError(*v, where + std::string(name), "object");
    *out = v->AsObject();
    return Status::Ok();
  }

  Status Pipeline(const json::Value& v, const std::string& pipelines_key, size_t index,
                  pipelineDefinition* out) {
    std::string where = "pipelines[" + std::to_string(index) + "].";
    if (v.IsNull()) return Status::Ok();
    // The error names the element itself, "pipelines[3]", so the trailing '.' is dropped.
    if (!v.IsObject()) return TypeError(v, where.substr(0, where.size() - 1), "object");
    const json::Object& o = v.AsObject();
    if (Status e = String(o, "id", where, &out->ID); !e.ok()) return e;
    if (Status e = String(o, "parser", where, &out->Parser); !e.ok()) return e;
    if (Status e = String(o, "ingest_path", where, &out->IngestPath); !e.ok()) return e;
    if (Status e = String(o, "auth_enabled", where, &out->AuthEnabled); !e.ok()) return e;
    if (Status e = String(o, "auth_token", where, &out->AuthToken); !e.ok()) return e;
    if (Status e = String(o, "previous_auth_token", where, &out->PreviousAuthToken); !e.ok())
      return e;
    std::string rate_key;
    if (const json::Value* r = Member(o, "rate_limit_req_sec", &rate_key); r && !r->IsNull()) {
      std::string field = where + "rate_limit_req_sec";
      if (!r->IsNumber()) return TypeError(*r, field, "int64");
      // The body is scanned at most once per Decoder, and only when some pipeline carries a
      // numeric rate.
      if (!literals_) literals_ = ScanPipelineNumbers(body_);
      auto it = literals_->find(LiteralKey(pipelines_key, index, rate_key));
      // A literal that was not found leaves text empty, which the check below rejects.
      std::string_view text = it == literals_->end() ? std::string_view() : it->second;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // from_chars must consume the whole literal. "5.0" stops at '.', so it is refused with
      // "json: cannot unmarshal number 5.0 into pipelines[1].rate_limit_req_sec of type int64",
      // and a value beyond int64 fails through ec.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return Error("json: cannot unmarshal number " + std::string(text) + " into " + field +
                     " of type int64");
      }
      out->RateLimitReqSec = n;
    }
    if (Status e = Sink(o, "sink", where, &out->Sink); !e.ok()) return e;
    if (Status e = Sink(o, "secondary_sink", where, &out->SecondarySink); !e.ok()) return e;
    if (const json::Value* p = Member(o, "processors", nullptr); p && !p->IsNull()) {
      if (!p->IsArray()) return TypeError(*p, where + "processors", "array");
      std::vector<proxy::PayloadProcessor> list;
      for (const json::Value& item : p->AsArray()) {
        proxy::PayloadProcessor processor;
        // A null processor is kept as a default one, so list positions follow the body.
        if (!item.IsNull()) {
          if (!item.IsObject()) return TypeError(item, where + "processors[]", "object");
          std::string at = where + "processors[].";
          if (Status e = String(item.AsObject(), "type", at, &processor.Type); !e.ok()) return e;
          if (Status e = Map(item.AsObject(), "config", at, &processor.Config); !e.ok()) return e;
        }
        list.push_back(std::move(processor));
      }
      // An empty list is no list at all.
      if (!list.empty()) out->Processors = std::move(list);
    }
    return Status::Ok();
  }

  // Errors inside a sink are reported under its path, for example "pipelines[0].sink.type".
  static Status Sink(const json::Object& o, std::string_view name, const std::string& where,
                     sinkDefinition* out) {
    const json::Value* v = Member(o, name, nullptr);
    if (!v || v->IsNull()) return Status::Ok();
    std::string at = where + std::string(name);
    if (!v->IsObject()) return TypeError(*v, at, "object");
    if (Status e = String(v->AsObject(), "type", at + ".", &out->Type); !e.ok()) return e;
    return Map(v->AsObject(), "config", at + ".", &out->Config);
  }

  std::string_view body_;
  std::optional<Literals> literals_;  // scanned on first need
};

}  // namespace

Result<heartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  Result<json::Value> root = json::Parse(body);
  // Malformed input fails here, before Decoder sees it; the same body is then handed on for the
  // literal scan.
  if (!root) return root.error();
  heartbeatResponse out;
  Decoder decoder(body);
  if (Status e = decoder.Response(*root, &out); !e.ok()) return e.error();
  return out;
}

}  // namespace velkor::sync
