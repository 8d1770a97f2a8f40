#pragma once
// A loopback peer for client tests that speaks raw bytes over any number of
// connections: each accepted connection is served on its own thread by the
// test's script, which reads whole requests (head and Content-Length body) as
// they arrive and writes whatever answers it likes, so a test can answer
// several requests at once, cut a connection between answers, or check that
// requests arrived together (pipelined) or one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::testing {

// Writes all of `bytes` to a socket; false once the peer is gone.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class PeerConnection {
 public:
  PeerConnection(int fd, int index) : fd_(fd), index_(index) {}
  int index() const { return index_; }  // 0 for the first connection accepted
  int fd() const { return fd_; }

  // Takes the next whole request into *body; false when the client closed
  // the connection or no request arrived within `wait`.
  bool Next(std::string* body, std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::string request;
    if (!NextRequest(&request, wait)) return false;
    *body = request.substr(request.find("\r\n\r\n") + 4);
    return true;
  }
  // The same with the request's exact bytes, head and body.
  bool NextRequest(std::string* request,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (Take(request)) return true;
      if (!Await(std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now()))) {
        return false;
      }
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Whole requests already received and not yet taken by Next.
  size_t Buffered() const {
    size_t count = 0;
    for (size_t at = 0; RequestEnd(at) != std::string::npos; at = RequestEnd(at)) ++count;
    return count;
  }
  bool Write(std::string_view bytes) { return WriteAll(fd_, bytes); }
  // Keeps the connection open until the client sends or closes, or `wait` passes.
  void Hold(std::chrono::milliseconds wait) {
    if (!Await(wait)) return;
    char chunk[8192];
    ssize_t ignored = ::read(fd_, chunk, sizeof chunk);
    (void)ignored;
  }

 private:
  bool Await(std::chrono::milliseconds wait) const {
    if (wait.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
  }
  // Where the request starting at `at` ends, npos while it is incomplete.
  size_t RequestEnd(size_t at) const {
    const size_t head_end = pending_.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::string::npos;
    size_t length = 0;
    const size_t cl = pending_.find("Content-Length: ", at);
    if (cl != std::string::npos && cl < head_end) length = std::stoul(pending_.substr(cl + 16));
    const size_t end = head_end + 4 + length;
    return end <= pending_.size() ? end : std::string::npos;
  }
  bool Take(std::string* request) {
    const size_t end = RequestEnd(0);
    if (end == std::string::npos) return false;
    request->assign(pending_, 0, end);
    pending_.erase(0, end);
    return true;
  }

  int fd_;
  int index_;
  std::string pending_;
};

class ScriptedPeer {
 public:
  // Runs on the connection's own thread; the connection closes when it returns.
  using Script = std::function<void(PeerConnection&)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : threads_) t.join();
    ::close(listen_fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base_url() + "/x"; }
  int connections() const { return accepted_.load(); }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = accepted_++;
      threads_.emplace_back([this, fd, index] {
        PeerConnection connection(fd, index);
        script_(connection);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::testing
