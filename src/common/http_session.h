#pragma once
// Internals of HttpServer: one event loop per thread (Worker) and one Session
// per connection. Not for use outside http_server*.cc.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/http_server.h"

namespace velkor::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class SessionBase;

// A request's line and fields, copied into one buffer that the connection
// reuses, so a warm connection allocates nothing per request. (Beast's own
// field container allocates per field and throws on values over 64 KiB.)
struct RequestHead {
  struct Field {
    uint32_t name_offset, name_size, value_offset, value_size;
  };
  std::string text;
  std::vector<Field> fields;
  uint32_t method_size = 0;
  uint32_t target_size = 0;
  unsigned version = 11;

  std::string_view method() const { return std::string_view(text).substr(0, method_size); }
  std::string_view target() const {
    return std::string_view(text).substr(method_size, target_size);
  }
  // First value of the named field, compared without case; empty when absent.
  std::string_view Find(std::string_view name) const;
  void Clear();
};

// Bytes of request bodies buffered by all connections of one server. Shared
// by its threads.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  // Takes bytes from the budget; false (and nothing taken) when that would exceed it.
  bool TryTake(uint64_t bytes);
  void Give(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// One connection's share of the BodyBudget: taken before a body is read (or
// while a chunked one grows), given back once the request is answered.
class BodyAccount {
 public:
  explicit BodyAccount(BodyBudget& budget) : budget_(budget) {}
  ~BodyAccount() { Release(); }
  BodyAccount(const BodyAccount&) = delete;
  BodyAccount& operator=(const BodyAccount&) = delete;

  // Makes the share at least `bytes`, taking up to `ahead` more while the
  // budget allows; false (share unchanged) when it cannot cover `bytes`.
  bool Cover(uint64_t bytes, uint64_t ahead = 0);
  void Release() {
    budget_.Give(taken_);
    taken_ = 0;
  }

 private:
  BodyBudget& budget_;
  uint64_t taken_ = 0;
};

// Fills a RequestHead and a body string. One parser per request; the storage
// it fills belongs to the connection.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, std::string& body, BodyAccount& account, uint64_t reserve_limit)
      : head_(head), body_(body), account_(account), reserve_limit_(reserve_limit) {}

  // After the header: 400 or 501 when the request's framing or Host header is
  // faulty (the answer then ends the connection), else 0.
  unsigned HeaderFault() const;
  // Reading a body that is being skipped keeps none of it.
  void Discard() { discard_ = true; }
  // The chunked body being read went past the BodyBudget.
  bool over_budget() const { return over_budget_; }

 private:
  void on_request_impl(beast::http::verb, std::string_view method, std::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, std::string_view, int, beast::error_code& ec) override;
  void on_field_impl(beast::http::field, std::string_view name, std::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override;
  size_t on_body_impl(std::string_view data, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view data, beast::error_code& ec) override;
  void on_finish_impl(beast::error_code&) override {}

  // Appends body bytes, covering them with the budget first (chunked bodies).
  size_t Append(std::string_view data, beast::error_code& ec);
  void NoteTransferCodings(std::string_view list);

  RequestHead& head_;
  std::string& body_;
  BodyAccount& account_;
  uint64_t reserve_limit_;
  bool discard_ = false;
  bool over_budget_ = false;
  // What the header said about framing, judged once it is complete.
  uint8_t host_fields_ = 0;
  bool folded_framing_ = false;  // obs-fold in Content-Length or Transfer-Encoding
  bool transfer_encoding_ = false;
  uint8_t chunked_codings_ = 0;
  bool last_coding_chunked_ = false;
  bool other_coding_ = false;
};

// A few threads that run jobs posted from the loops, in order of posting.
class OffloadPool : public std::enable_shared_from_this<OffloadPool> {
 public:
  // Starts `threads` detached threads, each holding the pool until Stop().
  static std::shared_ptr<OffloadPool> Start(int threads, size_t stack_bytes);
  void Post(std::function<void()> job);
  // The threads end once the jobs already posted are done.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
};

// One event loop, its acceptor and its connections. Everything here is touched
// only from the loop's own thread.
struct Worker {
  Worker(HttpHandler& handler, const HttpServerOptions& options, BodyBudget& body_budget,
         asio::ssl::context* tls)
      : handler(handler),
        options(options),
        body_budget(body_budget),
        tls(tls),
        acceptor(ioc),
        accept_retry(ioc),
        sweep_timer(ioc) {}
  // Connections never started by run() are destroyed with the loop; they must
  // not reach for the timers then.
  ~Worker() { destroying = true; }

  void StartAccepting();
  void StartSweeping();
  // Stops accepting and closes idle connections; busy ones close after their answer.
  void BeginShutdown();
  // "Date" header value, formatted once per second.
  std::string_view HttpDate();

  void Link(SessionBase* session);
  void Unlink(SessionBase* session);

  HttpHandler& handler;
  const HttpServerOptions& options;
  BodyBudget& body_budget;
  asio::ssl::context* tls;         // null: plain HTTP
  OffloadPool* offload = nullptr;  // large bodies go there; nullptr: none
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer sweep_timer;
  SessionBase* sessions = nullptr;  // intrusive list of live connections
  bool stopping = false;
  bool destroying = false;
  // Set from the shutting-down thread at once, so that an answer already being
  // made on a busy loop says "Connection: close".
  std::atomic<bool> stop_requested{false};

 private:
  void Accept();
  void Sweep();
  std::time_t date_second_ = 0;
  std::string date_text_;
};

// What the loop needs of every connection, whatever its stream.
class SessionBase {
 public:
  // kFresh: accepted, no byte yet (idle, but the header time-out runs).
  enum class Phase { kFresh, kIdle, kHeader, kBody, kBusy, kLinger };

  explicit SessionBase(Worker& worker) : worker_(worker) { worker_.Link(this); }
  virtual ~SessionBase() { worker_.Unlink(this); }
  SessionBase(const SessionBase&) = delete;
  SessionBase& operator=(const SessionBase&) = delete;

  // Closes the socket; pending operations complete with an error and end the session.
  virtual void Close() = 0;

  Phase phase() const { return phase_; }
  Clock::time_point deadline() const { return deadline_; }

  SessionBase* prev = nullptr;
  SessionBase* next = nullptr;

 protected:
  Worker& worker_;
  Phase phase_ = Phase::kFresh;
  Clock::time_point deadline_{};
};

// One connection over a plain socket or a TLS stream: a template, so that the
// plain one pays nothing for the other.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(Worker& worker, tcp::socket socket);
  void Start();
  void Close() override;

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  void WaitForRequest();
  // Waits until the next request's first bytes arrive, then reads its header.
  void AwaitRequestBytes();
  // Reads a header that is due by the deadline set beforehand.
  void ReadHeader();
  void OnHeaderRead(beast::error_code ec);
  void ReadBody();
  void OnBodyRead(beast::error_code ec);
  // Runs the handler on the offload pool and answers back on the loop.
  void HandleOffloaded(bool close_after);
  void SkipBody();
  // Feeds already-received bytes to the parser; true when the message is done
  // or failed (ec).
  bool ParseBuffered(beast::error_code& ec);
  // Sends the answer; afterwards closes (close_after) or waits for the next request.
  void Send(const ServerResponse& response, bool close_after, bool skip_body_after = false);
  void SendPlainError(unsigned status, std::string_view text);
  // The handler's answer to an admitted request whose body the budget cannot hold.
  void SendOverloaded();
  void Linger();
  void Drain();
  // Drops the finished request's parser, body and budget share, and storage
  // beyond what an idle connection keeps.
  void ReleaseRequest();
  bool FillRequest();
  void Serialize(const ServerResponse& response, bool close_after);

  Stream stream_;
  beast::flat_buffer buffer_;
  BodyAccount account_;
  std::optional<RequestParser> parser_;
  RequestHead head_;
  std::string body_;
  std::unique_ptr<HandlerScope> scope_;
  ServerRequest request_;
  std::string path_buffer_;
  std::string out_;
};

using PlainSession = Session<tcp::socket>;
using TlsSession = Session<asio::ssl::stream<tcp::socket>>;

}  // namespace velkor::http_internal
