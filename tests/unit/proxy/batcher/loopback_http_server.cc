/*
 * Runs a single-threaded HTTP/1.1 server for tests on a loopback port that the kernel picks. The
 * constructor binds the socket and starts Serve, which polls the listening socket and handles
 * accepted connections one at a time. HandleConnection reads up to the blank line that ends the
 * headers, then parses the request line and headers. It sends 100 Continue when an Expect header
 * is present, reads Content-Length body bytes, asks the handler for a CannedResponse and writes it
 * with Connection: close. Each parsed request is appended to requests_ under mu_, so the test
 * thread can copy the list while Serve runs.
 */
#include "proxy/batcher/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velkor::testing {
namespace {

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a peer that has closed
// into a false return instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads into buf until it holds at least `want` bytes; false on EOF or error.
bool ReadAtLeast(int fd, std::string& buf, size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 10 seconds for each read, so a client that stops sending ends the connection
    // instead of stalling the server thread.
    if (::poll(&p, 1, 10000) <= 0) return false;
    // A read may append more than want; the caller keeps any extra bytes in buf.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Gives the reason phrase for the status line; any code not listed gets the placeholder word
// Status.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

const std::string* ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Comparing lengths first makes strncasecmp over k.size() bytes an exact case-insensitive
    // match rather than a prefix match; the first match in arrival order wins.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below; a bind or
  // listen failure aborts the whole test process.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once listen_fd_ and port_ are set.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Serve rechecks stop_ at least every 20 ms, but a connection in progress is finished first, so
  // join can wait through its reads.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy so the caller can inspect it while the server thread keeps appending.
  return requests_;
}

void LoopbackHttpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll timeout keeps the loop rechecking stop_, and accept runs only once a
    // connection is pending.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    HandleConnection(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::HandleConnection(int fd) {
  std::string buf;
  size_t header_end;
  for (;;) {
    // Reading at least one more byte per pass ends with header_end at the CRLF CRLF, and any body
    // bytes already read stay in buf after it.
    header_end = buf.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    // A client that closes or goes silent before the headers end gets no response and is not
    // recorded.
    if (!ReadAtLeast(fd, buf, buf.size() + 1)) return;
  }
  ReceivedRequest request;
  std::string_view head(buf.data(), header_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // Example: "POST /a?b=1 HTTP/1.1" gives sp1 = 4, sp2 = 11, method "POST" and target "/a?b=1".
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = std::string(request_line.substr(0, sp1));
  request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  bool expect_continue = false;
  // Each pass starts two bytes past the previous CRLF. The last header has no CRLF inside head,
  // because the terminator was cut off, so it runs to the end, line_end becomes npos and the loop
  // stops.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    // Lines without a colon are skipped and not recorded.
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (::strcasecmp(name.c_str(), "content-length") == 0) {
      // strtoul yields 0 for a value that is not numeric, so such a request is read as having no
      // body.
      content_length = std::strtoul(std::string(value).c_str(), nullptr, 10);
    }
    // Any Expect header, whatever its value, triggers the interim 100 Continue.
    if (::strcasecmp(name.c_str(), "expect") == 0) expect_continue = true;
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  if (expect_continue && !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  size_t body_start = header_end + 4;
  // The body begins 4 bytes after header_end, past CRLF CRLF. For example, header_end 40 and
  // Content-Length 10 need buf to hold 54 bytes; bytes beyond that are dropped.
  if (!ReadAtLeast(fd, buf, body_start + content_length)) return;
  request.body = buf.substr(body_start, content_length);

  // Without a handler, the default CannedResponse answers 200 with an empty body.
  CannedResponse response = handler_ ? handler_(request) : CannedResponse{};
  {
    // The request is recorded only after the handler returns, so a handler that calls requests()
    // does not see the current one.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) +
                    "\r\nContent-Length: " + std::to_string(response.body.size()) +
                    "\r\nConnection: close\r\n";
  // Each extra header is a ready "Name: value" line written after the Content-Length and
  // Connection headers.
  for (const auto& h : response.headers) out += h + "\r\n";
  out += "\r\n";
  out += response.body;
  SendAll(fd, out);
}

}  // namespace velkor::testing
