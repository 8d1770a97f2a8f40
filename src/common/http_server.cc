/*
 * Runs the HTTP server: Listen parses the address, loads TLS, makes one Worker per thread and
 * binds every worker's acceptor to one port, Serve starts an optional offload pool and one
 * detached thread per worker that runs its io_context, and Shutdown posts BeginShutdown to each
 * loop and waits until every thread has left its loop. Each Worker accepts connections into TLS or
 * plain sessions, keeps them in an intrusive doubly linked list, and runs a sweep timer that
 * closes sessions past their deadline. Impl is shared with the threads, so it outlives a Shutdown
 * that misses its deadline.
 */
#include "common/http_server.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "common/http_session.h"

namespace velkor {

using http_internal::OffloadPool;
using http_internal::SessionBase;
using http_internal::Worker;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// fields is null when the request was never filled, for instance after SendPlainError reset it;
// the cast back to RequestHead relies on the server having set fields.
std::string_view ServerRequest::Header(std::string_view name) const {
  if (fields == nullptr) return {};
  return static_cast<const http_internal::RequestHead*>(fields)->Find(name);
}

// Only the view is kept: the body text must outlive the response.
ServerResponse ServerResponse::Static(unsigned status, std::string_view content_type,
                                      std::string_view body) {
  ServerResponse r;
  r.status_ = status;
  r.content_type_ = content_type;
  r.body_view_ = body;
  return r;
}

ServerResponse ServerResponse::Owned(unsigned status, std::string_view content_type,
                                     std::string body) {
  ServerResponse r;
  r.status_ = status;
  r.content_type_ = content_type;
  r.owned_body_ = std::move(body);
  r.owns_body_ = true;
  return r;
}

ServerResponse HttpHandler::OnOverloaded(const ServerRequest&, HandlerScope*) {
  return ServerResponse::Static(503, "text/plain; charset=utf-8", "503 Service Unavailable");
}

namespace http_internal {

// Pushes at the head of the list in constant time; the session must not already be linked.
void Worker::Link(SessionBase* session) {
  session->next = sessions;
  if (sessions) sessions->prev = session;
  sessions = session;
}

// Only the neighbours and the head are repaired; the session's own prev and next are left as they
// were.
void Worker::Unlink(SessionBase* session) {
  if (session->prev) session->prev->next = session->next;
  if (session->next) session->next->prev = session->prev;
  if (sessions == session) sessions = session->next;
  // The sweep timer is the last thing keeping a stopping loop alive.
  if (stopping && sessions == nullptr && !destroying) sweep_timer.cancel();
}

void Worker::StartAccepting() { Accept(); }

void Worker::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // While stopping, no new accept is armed, so the acceptor stops holding the loop open.
    if (stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than give up.
      accept_retry.expires_after(std::chrono::milliseconds(50));
      accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping) Accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls != nullptr) {
      std::make_shared<http_internal::TlsSession>(*this, std::move(socket))->Start();
    } else {
      std::make_shared<http_internal::PlainSession>(*this, std::move(socket))->Start();
    }
    Accept();
  });
}

void Worker::StartSweeping() { Sweep(); }

void Worker::Sweep() {
  // Default 15000 ms / 8 = 1875, clamped to 250 ms; a 40 ms time-out gives 5, raised to 10 ms. A
  // deadline is thus overshot by at most one tick.
  auto tick = std::clamp<std::chrono::milliseconds>(
      options.header_timeout / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  sweep_timer.expires_after(tick);
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    for (SessionBase* s = sessions; s != nullptr; s = s->next) {
      auto phase = s->phase();
      // Idle, body and busy sessions are never closed here, which is why idle keep-alive
      // connections and slow bodies have no time limit.
      if ((phase == SessionBase::Phase::kFresh || phase == SessionBase::Phase::kHeader ||
           phase == SessionBase::Phase::kLinger) &&
          now >= s->deadline()) {
        s->Close();
      }
    }
    // Re-arms until shutdown has begun and no session is left; then the loop can run out of work
    // and return.
    if (!stopping || sessions != nullptr) Sweep();
  });
}

// Runs on the worker's own loop, posted by Shutdown. Connections in the middle of a request are
// left to finish; Send then sees stop_requested and closes them.
void Worker::BeginShutdown() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (SessionBase* s = sessions; s != nullptr; s = s->next) {
    if (s->phase() == SessionBase::Phase::kIdle || s->phase() == SessionBase::Phase::kFresh)
      s->Close();
  }
  // With no sessions, Unlink will never cancel the timer, so it is cancelled here.
  if (sessions == nullptr) sweep_timer.cancel();
}

// The text is rebuilt at most once per second and reused by every response of that second; the
// cache belongs to one worker, used only on its loop.
std::string_view Worker::HttpDate() {
  std::time_t now = std::time(nullptr);
  if (now != date_second_ || date_text_.empty()) {
    date_second_ = now;
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    date_text_.assign(text, n);
  }
  return date_text_;
}

}  // namespace http_internal

namespace {

// Only the first character changes: "Address already in use" becomes "address already in use".
std::string Lowercased(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Resolves the port text like a service lookup: digits, or a name from the
// services database.
Result<uint16_t> ParsePort(const std::string& port) {
  bool digits = !port.empty();
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Error("listen tcp: address " + port + ": invalid port");
    }
    return static_cast<uint16_t>(value);
  }
  // An empty port means 0, which lets the system choose one.
  if (port.empty()) return static_cast<uint16_t>(0);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr) {
    // s_port is in network byte order.
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error("listen tcp: lookup tcp/" + port + ": unknown port");
}

// A server context for TLS 1.2 and later from PEM files: the certificate (with
// its chain) and its private key.
Result<std::unique_ptr<asio::ssl::context>> LoadTls(const std::string& cert_file,
                                                    const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) {
    return Error("tls: a certificate file and a key file are both needed");
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  beast::error_code ec;
  // Leaving out SSLv2, SSLv3, TLS 1.0 and 1.1 leaves TLS 1.2 and later.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  if (!ec) context->use_certificate_chain_file(cert_file, ec);
  if (ec) return Error("tls: certificate " + cert_file + ": " + ec.message());
  // Also checks that the key belongs to the certificate.
  context->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Error("tls: key " + key_file + ": " + ec.message());
  return context;
}

}  // namespace

struct HttpServer::Impl {
  Impl(HttpHandler& handler, HttpServerOptions opts)
      : handler(handler), options(std::move(opts)), body_budget(options.body_budget) {}

  // Runs when the last owner, HttpServer or an io thread, lets go.
  ~Impl() {
    if (offload) offload->Stop();
  }

  HttpHandler& handler;
  const HttpServerOptions options;
  // One budget shared by every worker's sessions.
  http_internal::BodyBudget body_budget;
  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<OffloadPool> offload;  // started with the threads
  std::vector<std::unique_ptr<Worker>> workers;
  uint16_t port = 0;
  bool serving = false;
  bool shut_down = false;

  std::mutex mu;
  std::condition_variable done_cv;
  // io threads still inside their loop; guarded by mu.
  int running = 0;

  Status Bind(const tcp::endpoint& endpoint);
};

// A probe bind without SO_REUSEPORT first, so a port held by another process fails here; then each
// worker binds the probe's resulting port with SO_REUSEPORT. fail clears the workers so that a
// retry starts from none.
Status HttpServer::Impl::Bind(const tcp::endpoint& requested) {
  const std::string prefix = "listen tcp " + options.address + ": ";
  beast::error_code ec;
  auto fail = [&](const char* op) {
    workers.clear();
    return Error(prefix + op + ": " + Lowercased(ec.message()));
  };
  tcp::endpoint endpoint = requested;
  {
    // SO_REUSEPORT would let us share the port with another process that also
    // sets it; a plain bind first makes "address already in use" mean what it says.
    asio::io_context probe_context(1);
    tcp::acceptor probe(probe_context);
    probe.open(endpoint.protocol(), ec);
    // Dual-stack, so "::" also accepts IPv4 connections.
    if (!ec && endpoint.address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("socket");
    probe.bind(endpoint, ec);
    if (ec) return fail("bind");
    // With port 0 the system picks one, say 43117, and every worker binds 43117 rather than each
    // getting its own.
    endpoint.port(probe.local_endpoint().port());
  }
  using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  for (auto& worker : workers) {
    tcp::acceptor& acceptor = worker->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.set_option(reuse_port(true), ec);
    if (ec) return fail("socket");
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
  }
  port = endpoint.port();
  return Status::Ok();
}

HttpServer::HttpServer(HttpHandler& handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(handler, std::move(options))) {}

HttpServer::~HttpServer() {
  if (impl_->serving && !impl_->shut_down) {
    // A destructor has nobody to tell that connections were cut at the deadline.
    Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)).IgnoreError();
  }
}

Status HttpServer::Listen() {
  const std::string& address = impl_->options.address;
  // The last colon splits "[::1]:8080" into "[::1]" and "8080"; the brackets are then stripped.
  // Only literal addresses are taken: "localhost:80" fails with "no such host".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  Result<uint16_t> port = ParsePort(address.substr(colon + 1));
  if (!port) return port.error();

  // No host: "::" with v6_only off, every interface of both families.
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!host.empty()) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    beast::error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) return Error("listen tcp: lookup " + host + ": no such host");
  }

  if (!impl_->options.tls_cert_file.empty() || !impl_->options.tls_key_file.empty()) {
    Result<std::unique_ptr<asio::ssl::context>> tls =
        LoadTls(impl_->options.tls_cert_file, impl_->options.tls_key_file);
    if (!tls) return tls.error();
    impl_->tls = std::move(tls).value();
  }
  int threads = std::max(1, impl_->options.threads);
  // A repeated Listen starts from no workers.
  impl_->workers.clear();
  for (int i = 0; i < threads; ++i) {
    impl_->workers.push_back(std::make_unique<Worker>(impl_->handler, impl_->options,
                                                      impl_->body_budget, impl_->tls.get()));
  }
  Status status = impl_->Bind(tcp::endpoint(ip, *port));
  // Bind's failure already cleared the workers, so a fresh set is made for the IPv4 retry.
  if (!status.ok() && host.empty() &&
      status.message().find("address family") != std::string::npos) {
    // No IPv6 on this host: listen on every IPv4 interface instead.
    for (int i = 0; i < threads; ++i) {
      impl_->workers.push_back(std::make_unique<Worker>(impl_->handler, impl_->options,
                                                        impl_->body_budget, impl_->tls.get()));
    }
    status = impl_->Bind(tcp::endpoint(asio::ip::address_v4::any(), *port));
  }
  return status;
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Serve() {
  // Does nothing without a successful Listen or when already serving.
  if (impl_->serving || impl_->workers.empty()) return;
  impl_->serving = true;
  // Counted before any thread starts, so no thread can reach zero early.
  impl_->running = static_cast<int>(impl_->workers.size());
  if (impl_->options.offload_threads > 0) {
    impl_->offload =
        OffloadPool::Start(impl_->options.offload_threads, impl_->options.thread_stack_bytes);
    // Each worker gets the pool before its loop starts, so no loop reads it while it is set.
    for (auto& worker : impl_->workers) worker->offload = impl_->offload.get();
  }
  for (auto& worker : impl_->workers) {
    Worker* w = worker.get();
    // Arming accept and sweep before the thread starts gives run() work, so it does not return at
    // once.
    w->StartAccepting();
    w->StartSweeping();
    // The threads share ownership so that a missed shutdown deadline leaves
    // their state alive for as long as they run.
    StartDetachedThread(
        [impl = impl_, w] {
          pthread_setname_np(pthread_self(), "http-io");  // tells them apart in top -H
          for (;;) {
            // A throwing handler loses its own connection only; the loop goes on.
            try {
              w->ioc.run();
              // run() returns normally only when the loop has no work left, which after
              // BeginShutdown means every session and timer is gone.
              break;
            } catch (const std::exception&) {
            }
          }
          std::lock_guard<std::mutex> lock(impl->mu);
          // The last thread to finish wakes Shutdown.
          if (--impl->running == 0) impl->done_cv.notify_all();
        },
        impl_->options.thread_stack_bytes);
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Only the first call after Serve does anything; later calls return Ok at once.
  if (!impl_->serving || impl_->shut_down) return Status::Ok();
  impl_->shut_down = true;
  for (auto& worker : impl_->workers) {
    Worker* w = worker.get();
    // Set from this thread so that a Send already running on the loop closes its connection before
    // BeginShutdown gets its turn.
    w->stop_requested = true;
    asio::post(w->ioc, [w] { w->BeginShutdown(); });
  }
  std::unique_lock<std::mutex> lock(impl_->mu);
  // On time-out the threads keep running and keep Impl alive through their shared ownership.
  if (!impl_->done_cv.wait_until(lock, deadline, [&] { return impl_->running == 0; })) {
    return Error("context deadline exceeded");
  }
  return Status::Ok();
}

}  // namespace velkor
