#pragma once
// Endpoint overrides for local and test set-ups: read once at start-up with
// the rest of the configuration (config::Config::Uploaders).
#include "config/config.h"

namespace velkor::proxy::batcher {

using UploaderEnvironment = config::UploaderEnvironment;

}  // namespace velkor::proxy::batcher
