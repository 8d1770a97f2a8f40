#pragma once
// A loopback peer for client tests: takes one request (head and
// Content-Length body) on its first connection and keeps its bytes, lets
// `answer` write to the socket, then holds the connection until the client
// closes it or `hold` has passed. So a test can stall, stream or cut an
// answer exactly as it needs, and check the exact bytes that were sent.
// Further connections are held unanswered. HttpSink is the peer for whole
// answers over kept-alive connections; ScriptedPeer, which this one is built
// on, for several requests or connections.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "support/scripted_peer.h"

namespace velkor::testing {

class StreamingPeer {
 public:
  using Answer = std::function<void(int fd)>;
  StreamingPeer(Answer answer, std::chrono::milliseconds hold = std::chrono::milliseconds(5000))
      : peer_([this, answer = std::move(answer), hold](PeerConnection& connection) {
          if (connection.index() == 0 &&
              connection.NextRequest(&request_, std::chrono::milliseconds(60000))) {
            answer(connection.fd());
          }
          connection.Hold(hold);
        }) {}
  std::string base_url() const { return peer_.base_url(); }
  std::string url() const { return peer_.url(); }
  // The request as it arrived; read it only once the client has its answer
  // (the answer is written after the request was kept).
  const std::string& request() const { return request_; }

  static bool Write(int fd, std::string_view bytes) { return WriteAll(fd, bytes); }

 private:
  std::string request_;
  ScriptedPeer peer_;  // last: its threads end before request_ does
};

// An answer that writes `bytes` at once.
inline StreamingPeer::Answer Reply(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) { StreamingPeer::Write(fd, bytes); };
}

}  // namespace velkor::testing
