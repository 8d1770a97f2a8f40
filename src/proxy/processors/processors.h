#pragma once
// The processor chain a route runs on each record: field mutator, PII
// scrubber, sampling and filter/drop, in the route's order.
//
// A route's chain is compiled once, when its routing table is built: every
// configuration is read then, and what is malformed is reported then, once.
// A malformed piece compiles to a step (or an action, a filter) that is left
// out, which is exactly what reading it for each record would have done.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/value.h"
#include "proxy/engine/parsers.h"
#include "proxy/processors/field_mutator.h"
#include "proxy/processors/filter_drop.h"
#include "proxy/processors/pii_scrubber.h"
#include "proxy/state/routing_table.h"

namespace velkor::proxy::processors {

class ProcessorChain {
 public:
  // Reads every processor of the list. Unknown types and steps that can have
  // no effect are left out; each is described in *problems (when given) as
  // "processor N (type): ...", N counting from 1.
  static ProcessorChain Compile(std::span<const PayloadProcessor> processors,
                                std::vector<std::string>* problems = nullptr);

  // Runs the steps in order on `record`, changing it in place, and returns
  // true when a sampling or filter step dropped it; the steps after a drop do
  // not run and earlier changes stay.
  //
  // `record` is normally an object. An absent record (JSON null) has no fields:
  // the mutator and scrubber leave it null ("add" has nothing to add to), path
  // filters and "neq"/"not_contains" can still drop it, and sampling applies.
  // `request_path` is the URL path filters of type "path" test. `clock` seeds
  // sampling with its wall time in nanoseconds.
  bool Apply(json::Value& record, std::string_view request_path, const Clock& clock) const;

  size_t size() const { return steps_.size(); }

 private:
  struct Sampling {
    double rate;
  };
  struct Filters {
    std::vector<CompiledFilter> filters;
  };
  struct Mutator {
    std::vector<MutatorAction> actions;
  };
  using Step = std::variant<Sampling, Filters, ScrubTargets, Mutator>;

  std::vector<Step> steps_;
};

// Compiles `processors` and runs them on `record` (see ProcessorChain::Apply):
// for one-off use (tests, fuzzing). Unknown types are skipped and an absent
// config acts as an empty one.
bool ApplyProcessors(json::Value& record, std::span<const PayloadProcessor> processors,
                     std::string_view request_path, const Clock& clock = SystemClock::Instance());

}  // namespace velkor::proxy::processors

namespace velkor::proxy {

// What the ingest handler needs of a route for each record, read once.
struct CompiledRoute {
  ParserKind parser = ParserKind::kNone;
  // Whether the route lists any processor, effective or not: only a route
  // without any may take the raw path.
  bool has_processors = false;
  processors::ProcessorChain chain;
};

// Compiles one route; what is malformed is described in *problems (when
// given), each text starting with "Pipeline <id>: ".
CompiledRoute CompileRoute(const Route& route, std::vector<std::string>* problems = nullptr);

// Compiles every route of `table` in place (Route::compiled) and returns the
// descriptions of what was malformed, in route order.
std::vector<std::string> CompileRoutes(RoutingTable& table);

}  // namespace velkor::proxy
