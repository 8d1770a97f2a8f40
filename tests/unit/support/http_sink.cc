/*
 * Implements the HttpSink declared in http_sink.h. The constructor binds a loopback socket on a
 * port the kernel picks and starts an acceptor thread. AcceptLoop gives each accepted connection
 * its own thread running Serve, and Serve calls ServeOne request after request, carrying leftover
 * bytes in a buffer per connection. mu_ guards requests_, connections_, accepted_ and threads_,
 * and cv_ wakes WaitForCount when a request is recorded. The destructor sets stopping_ and shuts
 * the listening socket before joining the acceptor, then shuts every open connection so each Serve
 * returns before its thread is joined.
 */
#include "support/http_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velkor::testing {
namespace {

// The loop is needed because send may write only part of the data. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only spaces and tabs are stripped, the whitespace allowed around header values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and header lines of a head without its closing blank line.
SinkRequest ParseHead(std::string_view head) {
  SinkRequest request;
  // With no CRLF, line_end is npos, so the whole head is the request line and the header loop
  // never runs.
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  request.method = std::string(first.substr(0, sp1));
  request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos) {
    // Each pass takes the line after the previous CRLF. The last line ends at npos, so substr
    // takes the rest of the head.
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return request;
}

}  // namespace

const std::string* SinkRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, so strncasecmp over k.size() checks the whole name and not just
    // a prefix.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

HttpSink::HttpSink(Handler handler, Connections connections)
    : handler_(std::move(handler)), close_after_answer_(connections == kCloseAfterAnswer) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    // A sink that cannot listen aborts the test binary at once.
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpSink::~HttpSink() {
  // stopping_ is set before the shutdown, so the acceptor returns when accept fails instead of
  // retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // shutdown, not close, wakes each Serve blocked in recv. Serve itself removes its fd and
    // closes it.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // threads_ is read here without mu_, since the acceptor has been joined and nothing adds threads
  // any more.
  for (std::thread& t : threads_) t.join();
}

std::vector<SinkRequest> HttpSink::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpSink::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

size_t HttpSink::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

// The predicate form rechecks after spurious wakeups. It returns false when the timeout passes
// with fewer than n requests.
bool HttpSink::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpSink::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted after stopping_ was set is closed here instead of being served.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    ++accepted_;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpSink::Serve(int fd) {
  std::string buffer;
  while (ServeOne(fd, buffer)) {
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Removing and closing happen under the same lock as the destructor's shutdown loop, so that
  // loop only sees descriptors that are still open.
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);
}

bool HttpSink::ServeOne(int fd, std::string& buffer) {
  char chunk[65536];
  auto fill = [&] {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  // Reading goes on until a blank line ends the head. Bytes past it stay in buffer for the body or
  // the next request.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  SinkRequest request = ParseHead(std::string_view(buffer).substr(0, head_end));
  buffer.erase(0, head_end + 4);
  // Any Expect header gets an interim 100 Continue before the body is read.
  if (request.Header("Expect") && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  const std::string* length_header = request.Header("Content-Length");
  // Without Content-Length the body is empty. strtoull also gives 0 for text that is not a number.
  const size_t length = length_header ? std::strtoull(length_header->c_str(), nullptr, 10) : 0;
  while (buffer.size() < length) {
    if (!fill()) return false;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();

  SinkResponse response = handler_ ? handler_(request) : SinkResponse();
  if (response.status == kHangUp) return false;
  // The reason phrase is the fixed word Status, whatever the code.
  std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                    " Status\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (close_after_answer_) out += "Connection: close\r\n";
  for (const std::string& line : response.headers) out += line + "\r\n";
  out += "\r\n" + response.body;
  // Returning false after a close-after-answer reply ends Serve's loop, which then closes the
  // socket.
  return SendAll(fd, out) && !close_after_answer_;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // cond is checked before any sleep, so a condition that already holds returns at once. After
  // that it is polled every 5 ms.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkor::testing
