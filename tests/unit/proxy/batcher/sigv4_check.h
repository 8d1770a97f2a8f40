#pragma once
// Recomputes the AWS Signature Version 4 of a received request and compares it
// with the one it carries (the S3 peer used in tests does not check it).
#include <string>

#include "support/http_sink.h"

namespace velkor::testing {

// Empty when the request carries a valid signature by access_key/secret for
// region and service, and its x-amz-content-sha256 is the body's hash;
// otherwise what is wrong.
std::string CheckSigV4(const SinkRequest& request, const std::string& access_key,
                       const std::string& secret, const std::string& region,
                       const std::string& service);

}  // namespace velkor::testing
