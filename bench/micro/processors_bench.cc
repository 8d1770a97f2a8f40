// Record processors on typical records: the PII scrubber with every target,
// on a ~300-byte record and on one 1 MB string, and the processor chain a
// route typically runs (mutator + scrubber + filter). Each iteration works on
// a fresh copy of the record; BM_CopyRecord is that copy alone.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "proxy/processors/pii_scrubber.h"
#include "proxy/processors/processors.h"

namespace {

using velkor::json::Object;
using velkor::json::Value;
namespace processors = velkor::proxy::processors;

// The message holds an e-mail address and an IP address. The level is info, and the record has a
// nested object and an array.
constexpr char kRecord[] =
    R"({"timestamp":"2023-10-11T22:14:15.123Z","level":"info","service":"auth-service",)"
    R"("message":"user john.doe@example.com logged in from 192.168.1.100 after 2 attempts",)"
    R"("user_id":"u-12345","request_id":"req-7f3a9c","duration_ms":42,)"
    R"("http":{"method":"POST","path":"/api/v1/login","status":200},"tags":["prod","eu-west-1"]})";

// All nine listed targets are enabled in every scrubber benchmark that uses this config.
constexpr char kAllTargets[] =
    R"({"targets":["email","ip","ssn","sin","credit_card","name","phone","address","dob"]})";

// Expects valid JSON, and every input here is a fixed literal.
Value Parse(const char* text) { return velkor::json::Parse(text).value(); }

void BM_CopyRecord(benchmark::State& state) {
  // The per-iteration copy that the other record benchmarks make, on its own, so it can be set
  // against their timings.
  const Value record = Parse(kRecord);
  for (auto _ : state) {
    Value copy = record;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScrubRecordAllTargets(benchmark::State& state) {
  const Value record = Parse(kRecord);
  const Object config = Parse(kAllTargets).AsObject();
  for (auto _ : state) {
    Value copy = record;
    // Each iteration scrubs its own copy, so every pass starts from the same record.
    processors::ApplyPiiScrubber(copy.AsObject(), config);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
  // sizeof counts the terminating NUL, hence the minus one.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(kRecord) - 1));
}

// 1 MB of log text with an e-mail address, an IP address and a card-like
// number every few lines.
std::string MegabyteText() {
  std::string text;
  int i = 0;
  // Every eighth line adds an e-mail address, an IP address and a 16-digit card number.
  while (text.size() < (1u << 20)) {
    text.append("2023-10-11 22:14:15 request GET /api/v1/items completed in 42 ms; ");
    if (++i % 8 == 0)
      text.append("contact ops-team@example.com from 10.0.3.17 card 4111 1111 1111 1111; ");
  }
  // Trims to exactly 1 MiB, which may cut the last line short.
  text.resize(1u << 20);
  return text;
}

void BM_Scrub1MBStringAllTargets(benchmark::State& state) {
  Object record;
  record.Set("message", Value(MegabyteText()));
  const Object config = Parse(kAllTargets).AsObject();
  for (auto _ : state) {
    // The per-iteration copy includes the 1 MiB string and is timed together with the scrub.
    Object copy = record;
    processors::ApplyPiiScrubber(copy, config);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_Scrub1MBStringNoMatch(benchmark::State& state) {
  Object record;
  // The same filler as MegabyteText without its timestamp and without the e-mail, IP and card
  // lines, so the scrubber scans 1 MiB holding none of that data.
  std::string text;
  while (text.size() < (1u << 20)) text.append("request GET /api/v1/items completed in 42 ms; ");
  text.resize(1u << 20);
  record.Set("message", Value(std::move(text)));
  const Object config = Parse(kAllTargets).AsObject();
  for (auto _ : state) {
    Object copy = record;
    processors::ApplyPiiScrubber(copy, config);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}

std::vector<velkor::proxy::PayloadProcessor> TypicalChain() {
  std::vector<velkor::proxy::PayloadProcessor> chain(3);
  // Mutator actions: add meta.env, rename level to severity, and mask user_id.
  chain[0].type = "field_mutator";
  chain[0].config = Parse(R"({"actions":[
      {"action_type":"add","target_field":"meta.env","new_value":"prod"},
      {"action_type":"rename","target_field":"level","new_value":"severity"},
      {"action_type":"mask","target_field":"user_id"}]})")
                        .AsObject();
  chain[1].type = "pii_scrubber";
  chain[1].config = Parse(R"({"targets":["email","ip"]})").AsObject();
  // The filter tests severity, the field the mutator's rename produces. kRecord's level is info,
  // so the value compared is info, not debug.
  chain[2].type = "filter_drop";
  chain[2].config =
      Parse(R"({"filters":[{"field":"severity","operator":"eq","value":"debug"}]})").AsObject();
  return chain;
}

// The configuration read for every record, as a one-off call does.
void BM_ApplyProcessorsChain(benchmark::State& state) {
  const Value record = Parse(kRecord);
  const auto chain = TypicalChain();
  for (auto _ : state) {
    Value copy = record;
    // Takes the raw processor list, the same one BM_CompiledChain compiles once, together with the
    // request path.
    const bool dropped = processors::ApplyProcessors(copy, chain, "/logs/app");
    benchmark::DoNotOptimize(dropped);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// The chain compiled once, as a route's is when its table is built.
void BM_CompiledChain(benchmark::State& state) {
  const Value record = Parse(kRecord);
  const auto list = TypicalChain();
  // Compiled once before timing, so each iteration only applies the compiled chain.
  const processors::ProcessorChain chain = processors::ProcessorChain::Compile(list);
  // Apply takes a clock, and the system clock's shared instance is passed.
  const velkor::Clock& clock = velkor::SystemClock::Instance();
  for (auto _ : state) {
    Value copy = record;
    const bool dropped = chain.Apply(copy, "/logs/app", clock);
    benchmark::DoNotOptimize(dropped);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CopyRecord);
BENCHMARK(BM_ScrubRecordAllTargets);
BENCHMARK(BM_Scrub1MBStringAllTargets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrub1MBStringNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyProcessorsChain);
BENCHMARK(BM_CompiledChain);

}  // namespace
