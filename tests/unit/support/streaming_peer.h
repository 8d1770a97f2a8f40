#pragma once
// A loopback peer for client tests: accepts one connection, reads one request
// (head and Content-Length body) and keeps its bytes, lets `answer` write to
// the socket, then holds the connection until the client closes it or `hold`
// has passed. So a test can stall, stream or cut an answer exactly as it
// needs, and check the exact bytes that were sent. HttpSink is the peer for
// whole answers over kept-alive connections; this one writes raw bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace velkor::testing {

class StreamingPeer {
 public:
  using Answer = std::function<void(int fd)>;
  StreamingPeer(Answer answer, std::chrono::milliseconds hold = std::chrono::milliseconds(5000))
      : answer_(std::move(answer)), hold_(hold) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StreamingPeer() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base_url() + "/x"; }
  // The request as it arrived; read it only once the client has its answer
  // (the answer is written after the request was kept).
  const std::string& request() const { return request_; }

  static bool Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void Serve() {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[8192];
    size_t want = std::string::npos;
    while (want == std::string::npos || request_.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = request_.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16)));
      }
    }
    answer_(fd);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(hold_.count())) > 0) {
      ssize_t ignored = ::read(fd, buf, sizeof buf);
      (void)ignored;
    }
    ::close(fd);
  }

  Answer answer_;
  std::chrono::milliseconds hold_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// An answer that writes `bytes` at once.
inline StreamingPeer::Answer Reply(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) { StreamingPeer::Write(fd, bytes); };
}

}  // namespace velkor::testing
