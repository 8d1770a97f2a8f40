#pragma once
// The delivery queue's unit: a plain value, moved (never shared) from the
// thread that offers it to the delivery loop that takes it.
#include <string>

namespace velkor::proxy::wal {

// One "http" entry on its way to a delivery worker.
struct WALItem {
  std::string key;
  std::string route_id;   // second key field
  std::string dest_type;  // third key field
  std::string payload;    // the stored value, unless payload_in_log
  // Offered by key only (the queue's byte budget was spent): the payload is
  // read back from the log when a worker takes the item.
  bool payload_in_log = false;
};

}  // namespace velkor::proxy::wal
