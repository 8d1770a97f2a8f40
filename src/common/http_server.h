#pragma once
// A small HTTP/1.1 server with a two-phase handler: the handler sees the header
// first and may answer at once (the body is then never handed to it), or admit
// the request, in which case the server reads the body within a size limit and
// hands it over. HTTP/1.1, optionally over TLS, keep-alive, "Expect: 100-continue", a time-out on
// the request header only, and graceful shutdown with a deadline.
//
// Memory is bounded per connection and in total: a connection's read buffer
// holds at most the header limit plus a little (longer chunk lines and trailers
// get 400), an idle connection keeps a few KiB, and bodies being read or handled
// share one budget (HttpServerOptions::body_budget).
//
// Framing follows RFC 9112: a Transfer-Encoding other than a single final
// "chunked", one on HTTP/1.0, an obs-fold in Content-Length or
// Transfer-Encoding, and a missing (HTTP/1.1) or repeated Host header are
// answered 400 (501 for a coding it does not know) before the handler sees the
// request, and the connection ends.
//
// Layout: one single-threaded event loop per thread, each with its own acceptor
// on the same port (SO_REUSEPORT). Handlers run on the loop's thread, so a
// handler that blocks holds up the other connections of that thread only;
// bodies of a megabyte or more are handed to a small shared pool instead, so
// that their processing never holds up a loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread.h"

namespace velkor {

// The request header as the handler sees it. Every view stays valid until the
// request has been answered.
struct ServerRequest {
  std::string_view method;
  std::string_view target;  // the request-target as sent, query included
  std::string_view path;    // the target's path, percent-decoded, without the query
  std::string_view host;    // the Host header (or the authority of an absolute target)
  std::optional<uint64_t> content_length;  // declared length; absent when chunked or none
  bool chunked = false;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  // First value of the named header (name compared without case); empty when absent.
  std::string_view Header(std::string_view name) const;

  const void* fields = nullptr;  // the parser's header fields; set by the server
};

// An answer. The body is either a view of text that outlives the answer (the
// usual case: fixed answers, no allocation) or owned by the response.
class ServerResponse {
 public:
  ServerResponse() = default;
  static ServerResponse Static(unsigned status, std::string_view content_type,
                               std::string_view body);
  static ServerResponse Owned(unsigned status, std::string_view content_type, std::string body);

  ServerResponse& AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  unsigned status() const { return status_; }
  std::string_view content_type() const { return content_type_; }
  std::string_view body() const { return owns_body_ ? std::string_view(owned_body_) : body_view_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  unsigned status_ = 200;
  std::string_view content_type_;
  std::string_view body_view_;
  std::string owned_body_;
  bool owns_body_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Per-connection state of a handler, carried from OnHeader to OnBody. One
// scope serves the connection's requests one after another.
class HandlerScope {
 public:
  virtual ~HandlerScope() = default;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;

  // Called once per connection; may return nullptr.
  virtual std::unique_ptr<HandlerScope> NewScope() { return nullptr; }

  // Called when a request header is complete, before any of the body is read.
  // Returning a response answers the request without handing the body over (a
  // small body is skipped, a large one makes the server close the connection).
  // Returning nullopt admits the request: the body is read and OnBody follows.
  virtual std::optional<ServerResponse> OnHeader(const ServerRequest& request,
                                                 HandlerScope* scope) = 0;

  // Called with the whole body of an admitted request, on the connection's
  // loop or, for large bodies, on an offload thread (so possibly on several
  // threads at once). The body belongs to the server; the handler may read,
  // change or move from it. read_error is set when
  // the body could not be read whole or exceeded the body limit; the body is then
  // incomplete and the connection is closed after the answer.
  virtual ServerResponse OnBody(const ServerRequest& request, HandlerScope* scope,
                                std::string& body, const Status& read_error) = 0;

  // Called instead of OnBody for an admitted request whose body would take the
  // server past its budget for buffered bodies (HttpServerOptions::body_budget):
  // before any of a declared-length body is read, or when a chunked one crosses
  // it. The connection is closed after this answer.
  virtual ServerResponse OnOverloaded(const ServerRequest& request, HandlerScope* scope);
};

struct HttpServerOptions {
  // "host:port"; an empty host listens on every interface (":10080").
  std::string address = ":10080";
  int threads = 2;
  // Limit for receiving a request header: a new connection's first header is
  // counted from accept, a kept-alive connection's next one from its first
  // byte. An idle keep-alive connection and a slow body are never timed out.
  std::chrono::milliseconds header_timeout{15000};
  size_t header_limit = 1 << 20;
  // Largest request body; the ingest server passes admission's limit.
  uint64_t body_limit = uint64_t{64} << 20;
  // A body left unread by an early answer is skipped when its declared size is at
  // most this; otherwise the connection is closed after the answer.
  uint64_t skip_limit = 256 << 10;
  // Bytes of request bodies that all connections together may hold while they
  // are read and handled; see HttpHandler::OnOverloaded.
  uint64_t body_budget = uint64_t{256} << 20;
  size_t thread_stack_bytes = kDeepStackBytes;
  // TLS (1.2 and later) on every connection when both are set: PEM files of the
  // certificate chain and its private key, read by Listen.
  std::string tls_cert_file{};
  std::string tls_key_file{};
  // Bodies of at least this many bytes are handed to OnBody on one of
  // `offload_threads` shared threads instead of the connection's own loop, so
  // that work on a large body does not hold up the loop's other connections.
  // 0 threads: every body is handled on its loop.
  uint64_t offload_from = 1 << 20;
  int offload_threads = 2;
};

class HttpServer {
 public:
  // The handler must outlive the server's threads.
  HttpServer(HttpHandler& handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS files, if any, and binds the listening sockets. Errors read
  // like "listen tcp :10080: bind: address already in use" or
  // "tls: key FILE: ...".
  Status Listen();
  // Starts the server threads and returns. Requires a successful Listen.
  void Serve();
  // The bound port (useful with port 0).
  uint16_t port() const;

  // Stops accepting, closes idle connections and waits until the requests in
  // progress are answered, or until the deadline ("context deadline exceeded").
  // Threads still inside a handler after the deadline are left running.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor
