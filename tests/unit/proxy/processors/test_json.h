#pragma once
// JSON literals for processor tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace velkor::proxy::processors::testing
