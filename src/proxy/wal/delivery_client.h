#pragma once
// The HTTP client of one delivery loop: a fixed number of slots, each with at
// most one POST in flight, driven by the loop's io_context on the loop's
// thread (not thread-safe).
//
// Plain http endpoints go out through Beast over connections kept alive and
// pooled per origin, so a delivery costs a write and a read on a warm
// connection. Requests posted in one turn of the loop for one host and port
// are written together to a kept-alive connection (HTTP/1.1 pipelining, at
// most 8 at once) and their answers read in order, often several per read,
// once the peer has answered HTTP/1.1 with the connection kept alive. A peer
// that answers HTTP/1.0, closes a connection after its first answer, or lets
// a pipelined write break off (an error, a close without notice, a time-out)
// gets one request per connection for five minutes. Requests written behind
// an answer that closes the connection, or behind a break, go again once on a
// fresh connection; one whose answer had begun does not.
//
// libcurl keeps what it does better: https, endpoints that a proxy from the
// environment may apply to, and URLs with user-info; it runs on the same loop
// (its own epoll set, watched by the io_context). Both paths follow
// common/http_policy.h: at most kMaxRedirects hops with the method and body
// kept, credentials only to the endpoint's own origin, never from https to
// http, and one time limit for the whole exchange.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::proxy::wal {

struct DeliveryOutcome {
  bool answered = false;            // a final answer arrived: `status` holds it
  long status = 0;                  // 0 when no answer arrived
  int64_t retry_after_seconds = 0;  // a 429 or 503 answer's Retry-After, 0 for none
  uint64_t elapsed_micros = 0;      // the whole exchange, redirects included
};

class DeliveryClient {
 public:
  // Called on the loop's thread when a slot's request ended; the slot is
  // idle again and may be given the next request from inside.
  using Done = std::function<void(int slot, const DeliveryOutcome& outcome)>;

  DeliveryClient(boost::asio::io_context& io, int slots, std::chrono::milliseconds timeout,
                 Done done);
  // Abandons the requests in flight; `done` is not called for them.
  ~DeliveryClient();
  DeliveryClient(const DeliveryClient&) = delete;
  DeliveryClient& operator=(const DeliveryClient&) = delete;

  // POSTs body with "Content-Type: application/json" and, when not empty, the
  // Authorization value (without line breaks) on an idle slot. The url must
  // have passed UrlScheme; body must stay valid until `done`. A plain http
  // request waits for Flush, so that those of one turn go out together.
  void Post(int slot, const std::string& url, std::string_view authorization,
            std::string_view body);
  // Sends the plain http requests posted since the last call.
  void Flush();

  // Lets libcurl act on its sockets and timers; call once per turn of the loop.
  void PollCurl();
  // The longest the loop may sleep before PollCurl is due (at most `limit`).
  std::chrono::milliseconds CurlWait(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::proxy::wal
