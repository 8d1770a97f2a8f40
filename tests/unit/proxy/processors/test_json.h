#pragma once
// JSON literals for processor tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/value.h"

namespace velkor::proxy::processors::testing {

inline json::Value J(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << "bad test JSON: " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

inline json::Object Obj(std::string_view text) {
  json::Value v = J(text);
  EXPECT_TRUE(v.IsObject()) << text;
  return v.IsObject() ? std::move(v.AsObject()) : json::Object();
}

// {"a":{"a":...{"leaf": leaf}}} nested `depth` objects deep under key `key`.
inline json::Value Deep(int depth, std::string_view key, json::Value leaf) {
  json::Value v = std::move(leaf);
  for (int i = 0; i < depth; ++i) {
    json::Object o;
    o.Set(key, std::move(v));
    v = json::Value(std::move(o));
  }
  return v;
}

// Tears `value` down without recursion. Destroying a value nests one call per
// level, which a 10,000-level value on the 8 MB main stack of a debug or ASan
// build does not survive; request threads have a 64 MiB stack.
inline void Dismantle(json::Value& value) {
  std::vector<json::Value> pending;
  pending.push_back(std::move(value));
  while (!pending.empty()) {
    json::Value current = std::move(pending.back());
    pending.pop_back();
    if (current.IsArray()) {
      for (json::Value& v : current.AsArray()) pending.push_back(std::move(v));
    } else if (current.IsObject()) {
      for (auto& member : current.AsObject()) pending.push_back(std::move(member.second));
    }
  }
}

inline void Dismantle(json::Object& object) {
  json::Value value(std::move(object));
  Dismantle(value);
}

}  // namespace velkor::proxy::processors::testing
