#pragma once
// The encrypted routing cache: the last good routing table, kept in
// "<config_dir>/local_cache.enc" so a start without the control plane can route.
// Only the heartbeat thread uses it, one operation at a time.
#include <string>
#include <string_view>

#include "common/result.h"
#include "proxy/state/routing_table.h"

namespace velkor::sync {

class RoutingCache {
 public:
  explicit RoutingCache(std::string config_dir = "config");

  // Encrypts the table's JSON form under the API key and replaces the file
  // atomically (mode 0600). Failures are logged and leave the file as it was.
  void Write(const proxy::RoutingTable& table, std::string_view api_key) const;

  // Reads the table back. Logs nothing: the error is the caller's to report.
  Result<proxy::RoutingTable> Read(std::string_view api_key) const;

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace velkor::sync
