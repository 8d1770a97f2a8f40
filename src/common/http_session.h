#pragma once
// Internals of HttpServer: one event loop per thread (Worker) and one Session
// per connection. Not for use outside http_server*.cc.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include <vector>

#include "common/http_server.h"

namespace velkor::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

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

// Fills a RequestHead and a body string. One parser per request; the storage
// it fills belongs to the connection.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, std::string& body, uint64_t reserve_limit)
      : head_(head), body_(body), reserve_limit_(reserve_limit) {}

 private:
  void on_request_impl(beast::http::verb, std::string_view method, std::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, std::string_view, int, beast::error_code& ec) override;
  void on_field_impl(beast::http::field, std::string_view name, std::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override;
  size_t on_body_impl(std::string_view data, beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, std::string_view data, beast::error_code&) override;
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
  std::string& body_;
  uint64_t reserve_limit_;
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
  Worker(HttpHandler& handler, const HttpServerOptions& options)
      : handler(handler), options(options), acceptor(ioc), accept_retry(ioc), sweep_timer(ioc) {}
  // Connections never started by run() are destroyed with the loop; they must
  // not reach for the timers then.
  ~Worker() { destroying = true; }

  void StartAccepting();
  void StartSweeping();
  // Stops accepting and closes idle connections; busy ones close after their answer.
  void BeginShutdown();
  // "Date" header value, formatted once per second.
  std::string_view HttpDate();

  void Link(Session* session);
  void Unlink(Session* session);

  HttpHandler& handler;
  const HttpServerOptions& options;
  OffloadPool* offload = nullptr;  // large bodies go there; nullptr: none
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  asio::steady_timer sweep_timer;
  Session* sessions = nullptr;  // intrusive list of live connections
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase { kIdle, kHeader, kBody, kBusy, kLinger };

  Session(Worker& worker, tcp::socket socket);
  ~Session();
  void Start();
  // Closes the socket; pending operations complete with an error and end the session.
  void Close();

  Phase phase() const { return phase_; }
  Clock::time_point deadline() const { return deadline_; }

  Session* prev = nullptr;
  Session* next = nullptr;

 private:
  void WaitForRequest();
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
  void Linger();
  void RecycleBody();
  bool FillRequest();
  void Serialize(const ServerResponse& response, bool close_after);

  Worker& worker_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  RequestHead head_;
  std::string body_;
  std::unique_ptr<HandlerScope> scope_;
  ServerRequest request_;
  std::string path_buffer_;
  std::string out_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_{};
};

}  // namespace velkor::http_internal
