// The JSON reader and the processor chain on arbitrary bytes, as a request
// body would reach them: parse, run mutator + scrubber (every target) +
// filter, write. An input that is a two-element array [record, processors]
// runs its own processor list instead, so malformed configurations are
// explored too. The raw bytes also go through the scrubber as one string and
// must come out as the patterns applied one by one would leave them.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "fuzz_check.h"
#include "proxy/processors/pii_scrubber.h"
#include "proxy/processors/processors.h"

namespace {

using velkor::json::Object;
using velkor::json::Value;
using velkor::proxy::PayloadProcessor;
namespace processors = velkor::proxy::processors;

Object ParseObject(const char* text) { return velkor::json::Parse(text).value().AsObject(); }

std::vector<PayloadProcessor> FixedChain() {
  std::vector<PayloadProcessor> chain(4);
  chain[0].type = "field_mutator";
  chain[0].config = ParseObject(R"({"actions":[
      {"action_type":"add","target_field":"meta.env","new_value":{"k":[1,"x@y.io"]}},
      {"action_type":"rename","target_field":"message","new_value":"msg.text"},
      {"action_type":"rename","target_field":"a","new_value":"a.b"},
      {"action_type":"mask","target_field":"user.name"},
      {"action_type":"delete","target_field":"drop.me"}]})");
  chain[1].type = "pii_scrubber";
  chain[1].config = ParseObject(
      R"({"targets":["credit_card","ssn","sin","email","ip","name","phone","address","dob"]})");
  chain[2].type = "filter_drop";
  chain[2].config = ParseObject(R"({"filters":[
      {"field":"level","operator":"eq","value":"debug"},
      {"field":"msg","operator":"contains","value":"map[text:"},
      {"type":"path","operator":"starts_with","value":"/never"}]})");
  chain[3].type = "sampling";
  chain[3].config = ParseObject(R"({"sample_rate":1})");
  return chain;
}

std::vector<PayloadProcessor> ChainFrom(const Value& list) {
  std::vector<PayloadProcessor> chain;
  if (!list.IsArray()) return chain;
  for (const Value& entry : list.AsArray()) {
    PayloadProcessor p;
    if (const std::string* type = entry.GetString("type")) p.type = *type;
    if (const Value* config = entry.Get("config"); config != nullptr && config->IsObject()) {
      p.config = config->AsObject();
    }
    chain.push_back(std::move(p));
  }
  return chain;
}

struct Reference {
  std::array<std::unique_ptr<RE2>, 5> patterns;  // card, ssn, sin, email, ip
  Reference() {
    RE2::Options latin1;
    latin1.set_encoding(RE2::Options::EncodingLatin1);
    patterns[0] = std::make_unique<RE2>(R"(\b(?:\d[ -]*?){13,16}\b)", latin1);
    patterns[1] = std::make_unique<RE2>(R"(\b\d{3}[-]?\d{2}[-]?\d{4}\b)", latin1);
    patterns[2] = std::make_unique<RE2>(R"(\b\d{3}[- ]?\d{3}[- ]?\d{3}\b)", latin1);
    patterns[3] = std::make_unique<RE2>(R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)");
    patterns[4] = std::make_unique<RE2>(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", latin1);
  }
};

void CheckStringScrub(std::string_view text, uint8_t selector) {
  static const Reference reference;
  static const std::array<const char*, 5> names{"credit_card", "ssn", "sin", "email", "ip"};
  // The low bits pick the targets, the next bit reverses their order.
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    if (selector & (1u << i)) order.push_back(i);
  }
  if (selector & 0x20) std::reverse(order.begin(), order.end());
  velkor::json::Array targets;
  for (int i : order) targets.push_back(Value(names[i]));
  Object config;
  config.Set("targets", Value(std::move(targets)));
  Value got{std::string(text)};
  processors::ScrubNode("", got, processors::ScrubTargets::FromConfig(config));
  std::string want(text);
  for (int i : order) RE2::GlobalReplace(&want, *reference.patterns[i], "***");
  REQUIRE(got.IsString() && got.AsString() == want);
}

// Records of a body are read one element text at a time: each span the
// validating pass lists must read as the element the whole array holds there.
void CheckElementCuts(std::string_view text, const velkor::json::Array& elements) {
  std::vector<velkor::json::ElementSpan> spans;
  REQUIRE(velkor::json::IsValid(text, ~0u, &spans));
  REQUIRE(spans.size() == elements.size());
  velkor::json::Reader reader;
  for (size_t i = 0; i < spans.size(); ++i) {
    velkor::Result<Value> element = reader.Parse(text.substr(spans[i].offset, spans[i].size));
    REQUIRE(element.ok() && *element == elements[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<PayloadProcessor> fixed_chain = FixedChain();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 0) CheckStringScrub(text.substr(1), data[0]);

  velkor::Result<Value> parsed = velkor::json::Parse(text);
  if (!parsed.ok()) return 0;
  Value input = std::move(parsed).value();
  if (input.IsArray()) CheckElementCuts(text, input.AsArray());
  if (input.IsArray() && input.AsArray().size() == 2) {
    Value record = std::move(input.AsArray()[0]);
    const std::vector<PayloadProcessor> chain = ChainFrom(input.AsArray()[1]);
    // Every problem found while compiling is one log line.
    std::vector<std::string> problems;
    const processors::ProcessorChain compiled =
        processors::ProcessorChain::Compile(chain, &problems);
    for (const std::string& problem : problems) REQUIRE(problem.find('\n') == std::string::npos);
    compiled.Apply(record, "/fuzz/path", velkor::SystemClock::Instance());
    std::string out;
    velkor::json::Write(record, &out);
    REQUIRE(velkor::json::IsValid(out));
    return 0;
  }
  const bool was_object = input.IsObject();
  const bool dropped = processors::ApplyProcessors(input, fixed_chain, "/fuzz/path");
  REQUIRE(was_object == input.IsObject());
  std::string out;
  velkor::json::Write(input, &out);
  REQUIRE(velkor::json::IsValid(out));
  (void)dropped;
  return 0;
}
