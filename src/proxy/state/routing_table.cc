// The routing table's lookups and its JSON form (the cache's plaintext).
//
// Fields are written in declaration order, not sorted; free-form maps inside
// (sink and processor configurations) keep their sorted keys. Reading ignores
// unknown keys and treats null as "leave empty"; any other type mismatch is an
// error, since the cache is our own authenticated file and a mismatch means it
// is not what we wrote.
#include "proxy/state/routing_table.h"

#include <cmath>

#include "common/json.h"

namespace velkor::proxy {
namespace {

// Seven days in nanoseconds; 6.048e14 fits easily in int64.
constexpr int64_t kPassThroughAfterNanos = 604'800LL * 1'000'000'000;

using json::Object;
using json::Value;

// The cache's member rules on top of the plain writer: empty strings, zero
// numbers and empty maps are left out where the field is optional.
class ObjectWriter : public json::ObjectWriter {
 public:
  using json::ObjectWriter::ObjectWriter;

  // A missing string key reads back as empty, so leaving empties out loses nothing.
  void StringIfNotEmpty(std::string_view key, std::string_view s) {
    if (!s.empty()) String(key, s);
  }
  // A missing integer key leaves the field at 0, so zeros are left out.
  void IntegerIfNotZero(std::string_view key, int64_t n) {
    if (n != 0) Integer(key, n);
  }
  // An absent map is null.
  void Map(std::string_view key, const std::optional<Object>& map) {
    if (map) {
      json::Write(*map, Key(key));
    } else {
      // Writing null keeps the config key present; the reader treats null like a missing key, so
      // absent reads back as absent.
      Key(key)->append("null");
    }
  }
  void MapIfNotEmpty(std::string_view key, const std::optional<Object>& map) {
    // Absent and empty maps are both left out, so an empty sink config reads back as absent, not
    // as {}.
    if (map && !map->empty()) json::Write(*map, Key(key));
  }
};

void WriteRoute(const Route& r, std::string* out) {
  ObjectWriter w(out);
  w.StringIfNotEmpty("id", r.id);
  w.StringIfNotEmpty("parser", r.parser);
  {
    // Matchers and actions are always written as nested objects, even when both of their strings
    // are empty; each nested writer is closed before w writes its next member into the same
    // string.
    ObjectWriter m(w.Key("matchers"));
    m.StringIfNotEmpty("path_prefix", r.matchers.path_prefix);
    m.StringIfNotEmpty("host", r.matchers.host);
    m.Close();
  }
  {
    ObjectWriter a(w.Key("actions"));
    a.StringIfNotEmpty("route_to", r.actions.route_to);
    a.StringIfNotEmpty("rewrite_path", r.actions.rewrite_path);
    a.Close();
  }
  w.StringIfNotEmpty("auth_enabled", r.auth_enabled);
  w.StringIfNotEmpty("auth_token", r.auth_token);
  w.StringIfNotEmpty("previous_auth_token", r.previous_auth_token);
  w.IntegerIfNotZero("rate_limit_req_sec", r.rate_limit_req_sec);
  // Always written: null when absent and [] when empty, so an empty list reads back empty rather
  // than absent.
  std::string* p = w.Key("payload_processors");
  if (!r.payload_processors) {
    p->append("null");
  } else {
    p->push_back('[');
    for (size_t i = 0; i < r.payload_processors->size(); ++i) {
      if (i > 0) p->push_back(',');
      const PayloadProcessor& proc = (*r.payload_processors)[i];
      ObjectWriter pw(p);
      pw.String("type", proc.type);
      pw.Map("config", proc.config);
      pw.Close();
    }
    p->push_back(']');
  }
  w.StringIfNotEmpty("sink_type", r.sink_type);
  w.MapIfNotEmpty("sink_config", r.sink_config);
  w.StringIfNotEmpty("secondary_sink_type", r.secondary_sink_type);
  w.MapIfNotEmpty("secondary_sink_config", r.secondary_sink_config);
  w.Close();
}

// Reads typed fields out of decoded JSON, keeping the first mismatch. A null
// or missing field leaves the target as it is.
class FieldReader {
 public:
  const Status& status() const { return status_; }

  // The member `key` of obj, or nullptr when it is missing or null.
  const Value* Field(const Object& obj, std::string_view key) {
    // Null is folded into missing here, so every typed reader below leaves its target untouched
    // for null.
    const Value* v = obj.Find(key);
    return v && !v->IsNull() ? v : nullptr;
  }

  // The object at v, or nullptr (recording an error unless v is null).
  const Object* AsObject(const Value* v, const std::string& path) {
    if (!v || v->IsNull()) return nullptr;
    if (v->IsObject()) return &v->AsObject();
    // On a wrong type, callers get nullptr and skip the contents, keeping their defaults, while
    // the mismatch is recorded.
    Fail(path, "an object", *v);
    return nullptr;
  }
  const json::Array* AsArray(const Value* v, const std::string& path) {
    if (!v || v->IsNull()) return nullptr;
    if (v->IsArray()) return &v->AsArray();
    Fail(path, "an array", *v);
    return nullptr;
  }

  void String(const Value* v, const std::string& path, std::string* out) {
    if (!v || v->IsNull()) return;
    // On a mismatch, *out keeps its previous value.
    if (!v->IsString()) return Fail(path, "a string", *v);
    *out = v->AsString();
  }
  void String(const Object& obj, std::string_view key, const std::string& at, std::string* out) {
    if (const Value* v = Field(obj, key)) String(v, Path(at, key), out);
  }

  void Integer(const Object& obj, std::string_view key, const std::string& at, int64_t* out) {
    const Value* v = Field(obj, key);
    if (!v) return;
    // Integers travel as doubles here; 2^63 is where INT64_MAX lands after rounding.
    if (v->IsNumber()) {
      double d = v->AsNumber();
      // Accepts whole numbers in [-2^63, 2^63]: 100.0 gives 100, while 2.5, 1e19 and NaN fail, and
      // infinities fail the bounds; 2^63 itself maps to INT64_MAX because casting it would
      // overflow.
      if (std::trunc(d) == d && d >= -0x1p63 && d <= 0x1p63) {
        *out = d == 0x1p63 ? INT64_MAX : static_cast<int64_t>(d);
        return;
      }
    }
    Fail(Path(at, key), "an integer", *v);
  }

  void Map(const Object& obj, std::string_view key, const std::string& at,
           std::optional<Object>* out) {
    // Copies the object into *out; a wrong type records an error and leaves *out unchanged.
    if (const Object* m = AsObject(Field(obj, key), Path(at, key))) *out = *m;
  }

  static std::string Path(const std::string& at, std::string_view key) {
    // Builds the dotted paths used in error texts: ("routes[0]", "matchers") gives
    // routes[0].matchers, and an empty `at` gives just the key.
    return at.empty() ? std::string(key) : at + "." + std::string(key);
  }

 private:
  void Fail(const std::string& path, const char* want, const Value& got) {
    // Only the earliest mismatch is kept, so the error names the first bad field that was read.
    if (status_.ok()) {
      status_ = Error("routing table field \"" + path + "\": want " + want + ", got " +
                      json::TypePhrase(got));
    }
  }

  Status status_;  // the first field of the wrong type
};

// Fills a Route in the writer's field order; a mismatch is recorded in f and reading goes on, and
// the caller decides by f.status() at the end.
Route ReadRoute(FieldReader& f, const Object& o, const std::string& at) {
  Route r;
  f.String(o, "id", at, &r.id);
  f.String(o, "parser", at, &r.parser);
  std::string mat = FieldReader::Path(at, "matchers");
  if (const Object* m = f.AsObject(f.Field(o, "matchers"), mat)) {
    f.String(*m, "path_prefix", mat, &r.matchers.path_prefix);
    f.String(*m, "host", mat, &r.matchers.host);
  }
  std::string aat = FieldReader::Path(at, "actions");
  if (const Object* a = f.AsObject(f.Field(o, "actions"), aat)) {
    f.String(*a, "route_to", aat, &r.actions.route_to);
    f.String(*a, "rewrite_path", aat, &r.actions.rewrite_path);
  }
  f.String(o, "auth_enabled", at, &r.auth_enabled);
  f.String(o, "auth_token", at, &r.auth_token);
  f.String(o, "previous_auth_token", at, &r.previous_auth_token);
  f.Integer(o, "rate_limit_req_sec", at, &r.rate_limit_req_sec);
  std::string pat = FieldReader::Path(at, "payload_processors");
  if (const json::Array* procs = f.AsArray(f.Field(o, "payload_processors"), pat)) {
    // Any array, even [], makes payload_processors present, matching how the writer tells empty
    // from absent.
    r.payload_processors.emplace();
    r.payload_processors->reserve(procs->size());
    for (size_t i = 0; i < procs->size(); ++i) {
      // A non-object element still adds a default processor, so later indices keep matching their
      // array positions.
      PayloadProcessor& p = r.payload_processors->emplace_back();
      std::string pi = pat + "[" + std::to_string(i) + "]";
      if (const Object* po = f.AsObject(&(*procs)[i], pi)) {
        f.String(*po, "type", pi, &p.type);
        f.Map(*po, "config", pi, &p.config);
      }
    }
  }
  f.String(o, "sink_type", at, &r.sink_type);
  f.Map(o, "sink_config", at, &r.sink_config);
  f.String(o, "secondary_sink_type", at, &r.secondary_sink_type);
  f.Map(o, "secondary_sink_config", at, &r.secondary_sink_config);
  return r;
}

}  // namespace

bool RoutingTable::IsPassThrough(const Clock& clock) const {
  // A zero last_sync is never pass-through.
  if (last_sync.is_zero) return false;
  // Uses the monotonic difference when the sync recorded a monotonic reading; otherwise it uses
  // the wall-clock difference from the Unix time.
  int64_t age = last_sync.mono_nanos ? clock.MonoNanos() - *last_sync.mono_nanos
                                     : clock.WallNanos() - last_sync.unix_nanos;
  return age > kPassThroughAfterNanos;
}

const Route* RoutingTable::FindRoute(std::string_view id) const {
  if (!routes) return nullptr;
  // Linear scan in table order, so with duplicate IDs the earliest route wins.
  for (const Route& r : *routes) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool RoutingTable::IsTapActive(std::string_view id) const {
  // An absent tap list means no tap is active.
  if (!active_taps) return false;
  for (const std::string& t : *active_taps) {
    if (t == id) return true;
  }
  return false;
}

std::string ToJson(const RoutingTable& table) {
  std::string out;
  ObjectWriter w(&out);
  // Top-level strings are written even when empty, unlike the optional route fields.
  w.String("account_status", table.account_status);
  w.String("agent_status", table.agent_status);
  std::string* routes = w.Key("routes");
  if (!table.routes) {
    routes->append("null");
  } else {
    routes->push_back('[');
    for (size_t i = 0; i < table.routes->size(); ++i) {
      if (i > 0) routes->push_back(',');
      WriteRoute((*table.routes)[i], routes);
    }
    routes->push_back(']');
  }
  // Always written as RFC 3339 text, which RoutingTableFromJson parses back.
  w.String("last_sync", table.last_sync.ToRfc3339());
  std::string* taps = w.Key("active_taps");
  if (!table.active_taps) {
    taps->append("null");
  } else {
    taps->push_back('[');
    for (size_t i = 0; i < table.active_taps->size(); ++i) {
      if (i > 0) taps->push_back(',');
      json::WriteString((*table.active_taps)[i], taps);
    }
    taps->push_back(']');
  }
  w.Close();
  return out;
}

Result<RoutingTable> RoutingTableFromJson(std::string_view text) {
  Result<Value> parsed = json::Parse(text);
  // A parse error is returned as it is, before any field is checked.
  if (!parsed.ok()) return parsed.error();
  RoutingTable table;
  FieldReader f;
  // A non-object root records a mismatch under an empty path and leaves the table empty; the error
  // is returned at the end.
  const Object* root = f.AsObject(&*parsed, "");
  if (root) {
    f.String(*root, "account_status", "", &table.account_status);
    f.String(*root, "agent_status", "", &table.agent_status);
    if (const json::Array* routes = f.AsArray(f.Field(*root, "routes"), "routes")) {
      table.routes.emplace();
      table.routes->reserve(routes->size());
      for (size_t i = 0; i < routes->size(); ++i) {
        std::string at = "routes[" + std::to_string(i) + "]";
        const Object* ro = f.AsObject(&(*routes)[i], at);
        // A non-object route is kept as a default Route so later indices still match their error
        // paths.
        table.routes->push_back(ro ? ReadRoute(f, *ro, at) : Route());
      }
    }
    if (const Value* sync = f.Field(*root, "last_sync")) {
      std::string text_form;
      // Called only to record a mismatch for a non-string; the IsString check then decides whether
      // to parse.
      f.String(sync, "last_sync", &text_form);
      if (sync->IsString()) {
        Result<SyncTime> t = SyncTime::ParseRfc3339(text_form);
        // An unparseable time returns at once, even when an earlier type mismatch has already been
        // recorded in f.
        if (!t.ok()) return t.error();
        table.last_sync = *t;
      }
    }
    if (const json::Array* taps = f.AsArray(f.Field(*root, "active_taps"), "active_taps")) {
      table.active_taps.emplace();
      table.active_taps->reserve(taps->size());
      for (size_t i = 0; i < taps->size(); ++i) {
        // The element is added before it is checked, so a non-string leaves an empty entry, but
        // the read then fails at the end.
        f.String(&(*taps)[i], "active_taps[" + std::to_string(i) + "]",
                 &table.active_taps->emplace_back());
      }
    }
  }
  // Any recorded mismatch fails the whole read, so a partly read table is never returned.
  if (!f.status().ok()) return f.status().error();
  return table;
}

}  // namespace velkor::proxy
