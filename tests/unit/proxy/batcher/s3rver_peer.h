#pragma once
// s3rver (npm, installed under tests/peers by scripts/install-deps) run as a
// child process on a free loopback port, with a scratch data directory.
#include <sys/types.h>

#include <string>

namespace velkor::testing {

class S3rverPeer {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";

  // Starts the server with `bucket` created. error() tells why it did not start.
  explicit S3rverPeer(const std::string& bucket);
  ~S3rverPeer();

  bool running() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdout_fd_ = -1;
  std::string dir_;
  std::string error_;
};

}  // namespace velkor::testing
