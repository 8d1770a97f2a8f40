/*
 * Starts the s3rver Node.js script as a child process for tests, on the loopback address with port
 * 0 and a fresh temporary data directory; stdout is piped back and stderr goes to /dev/null. The
 * constructor blocks for up to 30 seconds reading the child's stdout until its listening line
 * appears, then parses the port from it. Every failure leaves a message in error_ with port_ or
 * pid_ unset, so running() is false. The destructor terminates and reaps the child, closes the
 * pipe and deletes the data directory, each only if it was set up.
 */
#include "proxy/batcher/s3rver_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace velkor::testing {

S3rverPeer::S3rverPeer(const std::string& bucket) {
  std::string script =
      std::string(VELKOR_SOURCE_DIR) + "/tests/peers/node_modules/s3rver/bin/s3rver.js";
  if (!std::filesystem::exists(script)) {
    error_ = script + " is missing: run scripts/install-deps (make test does)";
    return;
  }
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the created directory.
  char tmpl[] = "/tmp/velkor-s3rver-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  int out[2];
  if (::pipe(out) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the pipe's write end becomes stdout and both original pipe descriptors are
  // closed, so only the parent holds the read end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"node",      script, "-d", dir_,       "-a",
                                   "127.0.0.1", "-p",   "0",  "--silent", "--configure-bucket",
                                   bucket};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has already closed its own write end, so read returns 0 once the child exits or
  // closes stdout, and that ends the wait loop early.
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    error_ = "cannot start node";
    return;
  }
  // It prints "S3rver listening on 127.0.0.1:PORT" once it accepts connections.
  std::string text;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string marker = "listening on 127.0.0.1:";
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    // Polls in 200 ms steps so the 30-second deadline is rechecked even while the child prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    size_t at = text.find(marker);
    // The port is parsed only after the newline following the marker has arrived, so digits split
    // across reads cannot give a truncated port; atoi stops at the first non-digit.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + marker.size());
      break;
    }
  }
  // Kept open until the end: a closed pipe would kill the server on its next write.
  stdout_fd_ = out[0];
  // Includes the child's output so far to show why it did not come up.
  if (port_ == 0) error_ = "s3rver did not start: " + text;
}

S3rverPeer::~S3rverPeer() {
  // pid_ is -1 when spawning failed, so only a started child is signalled; waitpid then blocks
  // until it exits.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace velkor::testing
