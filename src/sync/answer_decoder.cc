#include "sync/answer_decoder.h"

#include <charconv>
#include <map>
#include <tuple>

#include "common/json.h"
#include "common/text.h"

namespace velkor::sync {
namespace {

// Values keep numbers as doubles, but "rate_limit_req_sec" must be an integer
// literal: 5.0 and 5e0 are refused although they equal 5. The reader lists
// every number's literal; those at <root>.<key>[i].<key> are kept here, keyed
// by the exact member names, the last duplicate winning as it does in the
// parsed objects.
using LiteralKey = std::tuple<std::string, size_t, std::string>;
using Literals = std::map<LiteralKey, std::string_view>;

Literals PipelineNumbers(const std::vector<json::NumberLiteral>& numbers) {
  Literals out;
  for (const json::NumberLiteral& n : numbers) {
    const std::vector<json::PathStep>& p = n.path;
    if (p.size() == 3 && !p[0].in_array && p[1].in_array && !p[2].in_array) {
      out[LiteralKey(p[0].key, p[1].index, p[2].key)] = n.text;
    }
  }
  return out;
}

// The member for a field: the exact name first, else the first member whose
// name equals it regardless of letter case. *key receives the member's name.
const json::Value* Member(const json::Object& o, std::string_view name, std::string* key) {
  if (const json::Value* v = o.Find(name)) {
    if (key) *key = std::string(name);
    return v;
  }
  for (const auto& [k, v] : o) {
    if (EqualsFold(k, name)) {
      if (key) *key = k;
      return &v;
    }
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(const std::vector<json::NumberLiteral>& numbers) : numbers_(numbers) {}

  Status Response(const json::Value& root, HeartbeatResponse* out) {
    if (root.IsNull()) return Status::Ok();
    if (!root.IsObject()) return TypeError(root, "the answer", "object");
    const json::Object& o = root.AsObject();
    if (Status e = String(o, "status", "", &out->status); !e.ok()) return e;
    if (Status e = String(o, "accountStatus", "", &out->account_status); !e.ok()) return e;
    if (Status e = String(o, "agentStatus", "", &out->agent_status); !e.ok()) return e;
    if (Status e = String(o, "agentName", "", &out->agent_name); !e.ok()) return e;
    if (Status e = String(o, "environmentName", "", &out->environment_name); !e.ok()) return e;
    std::string pipelines_key;
    if (const json::Value* v = Member(o, "pipelines", &pipelines_key); v && !v->IsNull()) {
      if (!v->IsArray()) return TypeError(*v, "pipelines", "array");
      out->pipelines.emplace();
      const json::Array& items = v->AsArray();
      for (size_t i = 0; i < items.size(); ++i) {
        PipelineDefinition p;
        if (Status e = Pipeline(items[i], pipelines_key, i, &p); !e.ok()) return e;
        out->pipelines->push_back(std::move(p));
      }
    }
    if (const json::Value* v = Member(o, "active_taps", nullptr); v && !v->IsNull()) {
      if (!v->IsArray()) return TypeError(*v, "active_taps", "array");
      out->active_taps.emplace();
      for (const json::Value& item : v->AsArray()) {
        if (item.IsNull()) {
          out->active_taps->emplace_back();
        } else if (item.IsString()) {
          out->active_taps->push_back(item.AsString());
        } else {
          return TypeError(item, "active_taps[]", "string");
        }
      }
    }
    return Status::Ok();
  }

 private:
  static Error TypeError(const json::Value& v, const std::string& where, const char* want) {
    return Error(std::string("json: cannot unmarshal ") + json::TypeName(v) + " into " + where +
                 " of type " + want);
  }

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
                  PipelineDefinition* out) {
    std::string where = "pipelines[" + std::to_string(index) + "].";
    if (v.IsNull()) return Status::Ok();
    if (!v.IsObject()) return TypeError(v, where.substr(0, where.size() - 1), "object");
    const json::Object& o = v.AsObject();
    if (Status e = String(o, "id", where, &out->id); !e.ok()) return e;
    if (Status e = String(o, "parser", where, &out->parser); !e.ok()) return e;
    if (Status e = String(o, "ingest_path", where, &out->ingest_path); !e.ok()) return e;
    if (Status e = String(o, "auth_enabled", where, &out->auth_enabled); !e.ok()) return e;
    if (Status e = String(o, "auth_token", where, &out->auth_token); !e.ok()) return e;
    if (Status e = String(o, "previous_auth_token", where, &out->previous_auth_token); !e.ok())
      return e;
    std::string rate_key;
    if (const json::Value* r = Member(o, "rate_limit_req_sec", &rate_key); r && !r->IsNull()) {
      std::string field = where + "rate_limit_req_sec";
      if (!r->IsNumber()) return TypeError(*r, field, "int64");
      if (!literals_) literals_ = PipelineNumbers(numbers_);
      auto it = literals_->find(LiteralKey(pipelines_key, index, rate_key));
      std::string_view text = it == literals_->end() ? std::string_view() : it->second;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return Error("json: cannot unmarshal number " + std::string(text) + " into " + field +
                     " of type int64");
      }
      out->rate_limit_req_sec = n;
    }
    if (Status e = Sink(o, "sink", where, &out->sink); !e.ok()) return e;
    if (Status e = Sink(o, "secondary_sink", where, &out->secondary_sink); !e.ok()) return e;
    if (const json::Value* p = Member(o, "processors", nullptr); p && !p->IsNull()) {
      if (!p->IsArray()) return TypeError(*p, where + "processors", "array");
      std::vector<proxy::PayloadProcessor> list;
      for (const json::Value& item : p->AsArray()) {
        proxy::PayloadProcessor processor;
        if (!item.IsNull()) {
          if (!item.IsObject()) return TypeError(item, where + "processors[]", "object");
          std::string at = where + "processors[].";
          if (Status e = String(item.AsObject(), "type", at, &processor.type); !e.ok()) return e;
          if (Status e = Map(item.AsObject(), "config", at, &processor.config); !e.ok()) return e;
        }
        list.push_back(std::move(processor));
      }
      // An empty list is no list at all.
      if (!list.empty()) out->processors = std::move(list);
    }
    return Status::Ok();
  }

  static Status Sink(const json::Object& o, std::string_view name, const std::string& where,
                     SinkDefinition* out) {
    const json::Value* v = Member(o, name, nullptr);
    if (!v || v->IsNull()) return Status::Ok();
    std::string at = where + std::string(name);
    if (!v->IsObject()) return TypeError(*v, at, "object");
    if (Status e = String(v->AsObject(), "type", at + ".", &out->type); !e.ok()) return e;
    return Map(v->AsObject(), "config", at + ".", &out->config);
  }

  const std::vector<json::NumberLiteral>& numbers_;
  std::optional<Literals> literals_;  // gathered on first need
};

}  // namespace

Result<HeartbeatResponse> DecodeHeartbeatResponse(std::string_view body) {
  std::vector<json::NumberLiteral> numbers;
  Result<json::Value> root = json::Parse(body, &numbers);
  if (!root) return root.error();
  HeartbeatResponse out;
  Decoder decoder(numbers);
  if (Status e = decoder.Response(*root, &out); !e.ok()) return e.error();
  return out;
}

}  // namespace velkor::sync
