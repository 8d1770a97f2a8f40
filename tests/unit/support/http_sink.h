#pragma once
// A small threaded HTTP/1.1 server on 127.0.0.1 for tests: records every
// request and answers with the status a handler picks. Keeps connections
// alive; understands Content-Length bodies only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

struct SinkRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class HttpSink {
 public:
  // Picks the answer's status; runs on the connection's thread after the
  // request was recorded, and may block.
  using Handler = std::function<int(const SinkRequest&)>;

  explicit HttpSink(Handler handler = nullptr);
  ~HttpSink();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

  std::vector<SinkRequest> requests() const;
  size_t count() const;
  // Connections accepted so far (a client that keeps its connection makes one).
  size_t accepted_connections() const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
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
