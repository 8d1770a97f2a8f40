/*
 * Turns a route's processor list into a ProcessorChain once, then runs that chain on each record.
 * Compile sends each processor to the compiler for its type and keeps only steps that can have an
 * effect. It prefixes each problem text with the processor's 1-based position and quoted type.
 * CompileRoute adds the parser check and the route prefix, and CompileRoutes stores the result on
 * every route of a table. Apply walks the stored variants in order and stops at the first drop.
 */
#include "proxy/processors/processors.h"

#include <utility>

#include "proxy/processors/sampling.h"
#include "proxy/processors/value_text.h"

namespace velkor::proxy::processors {

ProcessorChain ProcessorChain::Compile(std::span<const PayloadProcessor> processors,
                                       std::vector<std::string>* problems) {
  ProcessorChain chain;
  // A single empty object stands in for an absent config, so every compiler reads a real object.
  const json::Object no_config;
  std::vector<std::string> found;
  // Compilers get null when the caller wants no problems, and then build no texts; otherwise they
  // write into `found`.
  std::vector<std::string>* report = problems != nullptr ? &found : nullptr;
  for (size_t i = 0; i < processors.size(); ++i) {
    const PayloadProcessor& processor = processors[i];
    const json::Object& config = processor.config ? *processor.config : no_config;
    // Cleared for each processor so every text is prefixed with the number of the processor that
    // produced it.
    found.clear();
    if (processor.type == "sampling") {
      if (std::optional<double> rate = CompileSampling(config, report)) {
        chain.steps_.push_back(Sampling{*rate});
      }
    } else if (processor.type == "filter_drop") {
      std::vector<CompiledFilter> filters = CompileFilterDrop(config, report);
      if (!filters.empty()) chain.steps_.push_back(Filters{std::move(filters)});
    } else if (processor.type == "pii_scrubber") {
      ScrubTargets targets = ScrubTargets::FromConfig(config, report);
      // flags == 0 means no known target was listed, so the step could change nothing and is left
      // out.
      if (targets.flags != 0) chain.steps_.push_back(std::move(targets));
    } else if (processor.type == "field_mutator") {
      std::vector<MutatorAction> actions = CompileFieldMutator(config, report);
      if (!actions.empty()) chain.steps_.push_back(Mutator{std::move(actions)});
    } else {
      found.push_back("not a known type, skipped");
    }
    if (problems == nullptr) continue;
    for (const std::string& text : found) {
      // Counts from 1 and JSON-quotes the type: a third processor of type mask reports as
      // processor 3 ("mask"): not a known type, skipped.
      problems->push_back("processor " + std::to_string(i + 1) + " (" +
                          QuoteForReport(processor.type) + "): " + text);
    }
  }
  return chain;
}

bool ProcessorChain::Apply(json::Value& record, std::string_view request_path,
                           const Clock& clock) const {
  // Filters still run on a non-object record and see it as having no fields, so path filters can
  // still drop it.
  static const json::Object no_fields;
  // Resolved once; mutator and scrubber steps are skipped when the record is not an object, such
  // as JSON null.
  json::Object* object = record.IsObject() ? &record.AsObject() : nullptr;
  for (const Step& step : steps_) {
    if (const auto* sampling = std::get_if<Sampling>(&step)) {
      // Each sampling step draws afresh, seeded by the current wall time; a drop ends the chain
      // and keeps earlier changes.
      if (ApplySampling(sampling->rate, clock.WallNanos())) return true;
    } else if (const auto* filters = std::get_if<Filters>(&step)) {
      if (ApplyFilterDrop(object != nullptr ? *object : no_fields, filters->filters,
                          request_path)) {
        return true;
      }
    } else if (const auto* targets = std::get_if<ScrubTargets>(&step)) {
      if (object != nullptr) ApplyPiiScrubber(*object, *targets);
    } else if (const auto* mutator = std::get_if<Mutator>(&step)) {
      if (object != nullptr) ApplyFieldMutator(*object, mutator->actions);
    }
  }
  return false;
}

bool ApplyProcessors(json::Value& record, std::span<const PayloadProcessor> processors,
                     std::string_view request_path, const Clock& clock) {
  // Compiles on every call without a problem list, so malformed pieces are silently left out.
  return ProcessorChain::Compile(processors).Apply(record, request_path, clock);
}

}  // namespace velkor::proxy::processors

namespace velkor::proxy {

CompiledRoute CompileRoute(const Route& route, std::vector<std::string>* problems) {
  CompiledRoute compiled;
  compiled.parser = NormalizeParser(route.parser);
  // Taken from the list, not the compiled chain, so a list of only ineffective processors still
  // counts.
  compiled.has_processors = route.payload_processors && !route.payload_processors->empty();
  std::vector<std::string> found;
  std::vector<std::string>* report = problems != nullptr ? &found : nullptr;
  // An empty parser name is not reported; only a non-empty name that normalises to kNone is.
  if (compiled.parser == ParserKind::kNone && !route.parser.empty() && report != nullptr) {
    found.push_back("parser " + processors::QuoteForReport(route.parser) +
                    " is not known, records are not parsed");
  }
  if (route.payload_processors) {
    // Chain problems follow the parser problem in `found`, so all of them get the route prefix
    // below.
    compiled.chain = processors::ProcessorChain::Compile(*route.payload_processors, report);
  }
  if (problems != nullptr) {
    for (const std::string& text : found) {
      problems->push_back("Pipeline " + route.id + ": " + text);
    }
  }
  return compiled;
}

std::vector<std::string> CompileRoutes(RoutingTable& table) {
  std::vector<std::string> problems;
  if (!table.routes) return problems;
  for (Route& route : *table.routes) {
    // Each route gets its own shared CompiledRoute; problems accumulate across routes in table
    // order.
    route.compiled = std::make_shared<const CompiledRoute>(CompileRoute(route, &problems));
  }
  return problems;
}

}  // namespace velkor::proxy
