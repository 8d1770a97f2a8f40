#include "proxy/processors/processors.h"

#include "proxy/processors/field_mutator.h"
#include "proxy/processors/filter_drop.h"
#include "proxy/processors/pii_scrubber.h"
#include "proxy/processors/sampling.h"

namespace velkor::proxy::processors {

bool ApplyProcessors(json::Value& record, std::span<const PayloadProcessor> processors,
                     std::string_view request_path, const Clock& clock) {
  const json::Object no_fields;
  const json::Object no_config;
  for (const PayloadProcessor& processor : processors) {
    const json::Object& config = processor.Config ? *processor.Config : no_config;
    json::Object* object = record.IsObject() ? &record.AsObject() : nullptr;
    if (processor.Type == "sampling") {
      if (applySampling(config, clock.WallNanos())) return true;
    } else if (processor.Type == "filter_drop") {
      if (applyFilterDrop(object != nullptr ? *object : no_fields, config, request_path)) {
        return true;
      }
    } else if (processor.Type == "pii_scrubber") {
      if (object != nullptr) applyPiiScrubber(*object, config);
    } else if (processor.Type == "field_mutator") {
      if (object != nullptr) applyFieldMutator(*object, config);
    }
  }
  return false;
}

}  // namespace velkor::proxy::processors
