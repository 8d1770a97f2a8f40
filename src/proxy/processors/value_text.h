#pragma once
// The text form of a value that filters compare: strings as they are,
// "true"/"false", "<nil>", numbers in their shortest form (e-form when the
// decimal exponent is below -4 or above 5: 1e+06, 1e-05), arrays as
// "[a b]", objects as "map[k:v k2:v2]" with keys in byte order.
#include <string>
#include <string_view>

#include "common/value.h"

namespace velkor::proxy::processors {

std::string ValueText(const json::Value& value);

// Appends the text of `value` to *out. Walks any depth without recursion.
void AppendValueText(const json::Value& value, std::string* out);

// A configured text as a problem report quotes it: JSON-quoted, so control
// characters cannot break the log line, and cut after 64 bytes.
std::string QuoteForReport(std::string_view text);

}  // namespace velkor::proxy::processors
