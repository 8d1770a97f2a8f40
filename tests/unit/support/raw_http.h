#pragma once
// A blocking loopback HTTP/1.1 client on a raw socket, for tests that need
// exact control over what goes on the wire (partial headers, chunking, Expect).
#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::testing {

struct RawResponse {
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const;  // first value, case-insensitive
};

class RawConnection {
 public:
  explicit RawConnection(uint16_t port, int timeout_ms = 5000);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view bytes);
  // Reads one response (head and Content-Length body).
  RawResponse Read();
  // Reads one response head only (the answer to HEAD).
  RawResponse ReadHead();
  // Reads exactly the given text or fails.
  std::string ReadExactly(size_t n);
  // True when the peer closes the connection (EOF or a reset) within wait_ms.
  bool PeerClosed(int wait_ms = 5000);

 private:
  bool Fill();
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
RawResponse Exchange(uint16_t port, std::string_view request_bytes);

// "POST {path} HTTP/1.1" with Host, extra header lines ("Name: value\r\n" each)
// and a Content-Length body.
std::string PostRequest(std::string_view path, std::string_view body,
                        std::string_view extra_headers = "", std::string_view host = "agent");

}  // namespace velkor::testing
