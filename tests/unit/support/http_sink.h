#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 that plays a destination in
// tests. Each connection is served on a thread of its own. Every request
// (Content-Length bodies only; "Expect: 100-continue" is answered) is recorded
// before the handler sees it, so WaitForCount returns while a handler blocks.
// The handler's answer goes out with a Content-Length; the connection is then
// kept for the next request, or closed when the server was made with
// kCloseAfterAnswer (and the answer says "Connection: close"). The destructor
// ends every connection still open and waits for their threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velkor::testing {

struct SinkRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct SinkResponse {
  // Not explicit: a handler may answer with a bare status.
  SinkResponse(int s = 200, std::string b = {}, std::vector<std::string> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;  // HttpSink::kHangUp closes the connection without an answer
  std::string body;
  std::vector<std::string> headers;  // extra lines, "Name: value"
};

class HttpSink {
 public:
  // Runs on the connection's thread, may block; null answers 200.
  using Handler = std::function<SinkResponse(const SinkRequest&)>;
  static constexpr int kHangUp = -1;
  enum Connections { kKeepAlive, kCloseAfterAnswer };

  explicit HttpSink(Handler handler = nullptr, Connections connections = kKeepAlive);
  ~HttpSink();
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path = "/") const { return base_url() + path; }

  std::vector<SinkRequest> requests() const;
  size_t count() const;
  // Connections accepted so far.
  size_t connections_accepted() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Reads, records and answers one request; false when the connection ends.
  bool ServeOne(int fd, std::string& buffer);

  const Handler handler_;
  const bool close_after_answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SinkRequest> requests_;
  std::vector<int> connections_;
  size_t accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Polls cond until it holds or the time-out passes.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velkor::testing
