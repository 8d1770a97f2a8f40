/*
 * Provides a blocking HTTP/1.1 client over a raw loopback TCP socket for tests that need
 * byte-level control of requests. RawConnection connects in its constructor with send and receive
 * timeouts and keeps unread bytes in pending_. ReadHead, ReadExactly and Read are built on Fill,
 * so bytes received past one response stay there for the next. Exchange sends one request on a new
 * connection and reads one response, and PostRequest formats a POST with Host and Content-Length
 * around the caller's extra headers.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velkor::testing {

// A name matches only at the start of a line, only when a colon follows it directly, and
// regardless of case. The status line is never matched because the search starts after the first
// CRLF. The result is empty when the header is absent.
std::string RawResponse::Header(std::string_view name) const {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() - pos > name.size() && head[pos + name.size()] == ':' &&
        strncasecmp(head.data() + pos, name.data(), name.size()) == 0) {
      size_t start = pos + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

RawConnection::RawConnection(uint16_t port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A timeout of 1500 ms becomes 1 s and 500000 µs.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // An fd_ of -1 marks a failed connect, and ReadHead then returns status 0.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // EINTR retries. Any other error, or a zero-byte write, fails the send.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::Fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string RawConnection::ReadExactly(size_t n) {
  while (pending_.size() < n) {
    // On end of stream or timeout, whatever arrived is returned, which may be fewer than n bytes.
    if (!Fill()) break;
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

RawResponse RawConnection::ReadHead() {
  RawResponse r;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fd_ < 0 || !Fill()) return r;
  }
  // head keeps the CRLF of its last header line, which Header needs to find lines. The blank line
  // is dropped.
  r.head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  // The status code starts at offset 9, after HTTP/1.1 and a space. A head of 12 bytes or less
  // leaves status at 0.
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

RawResponse RawConnection::Read() {
  RawResponse r = ReadHead();
  // Status 0 means no head was read, so no body is read either.
  if (r.status == 0) return r;
  // A missing Content-Length gives 0, so the body is empty.
  size_t length = static_cast<size_t>(std::atoll(r.Header("Content-Length").c_str()));
  r.body = ReadExactly(length);
  return r;
}

bool RawConnection::PeerClosed(int wait_ms) {
  // Unread bytes mean the peer sent data, so it is not reported as closed.
  if (!pending_.empty()) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, wait_ms) <= 0) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A reset counts as closed. Other errors do not.
    if (n < 0) return errno == ECONNRESET;
    // A byte that arrives is kept in pending_ for later reads.
    pending_.push_back(c);
    return false;
  }
}

RawResponse Exchange(uint16_t port, std::string_view request_bytes) {
  RawConnection conn(port);
  conn.Send(request_bytes);
  return conn.Read();
}

std::string PostRequest(std::string_view path, std::string_view body,
                        std::string_view extra_headers, std::string_view host) {
  std::string out;
  out.append("POST ").append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  out.append(extra_headers);
  // extra_headers is inserted verbatim, so each of its lines needs its own CRLF. Content-Length
  // always follows it, computed from body.size().
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace velkor::testing
