#pragma once
// Drives many libcurl transfers from one thread with epoll, through curl's
// socket interface: curl is told which socket is ready, so a turn costs no
// walk over every transfer and no poll() per transfer, as curl_multi_perform
// would. Not thread-safe: one loop per thread.
#include <chrono>
#include <functional>
#include <vector>

namespace velkor {

class CurlEventLoop {
 public:
  CurlEventLoop();
  ~CurlEventLoop();  // abandons the transfers still running
  CurlEventLoop(const CurlEventLoop&) = delete;
  CurlEventLoop& operator=(const CurlEventLoop&) = delete;

  // The multi handle (CURLM*), for curl_multi_setopt.
  void* multi() const { return multi_; }

  // Starts a transfer on an easy handle (CURL*) that is not running yet.
  void Add(void* easy);

  // Also waits for fd to become readable. Edge-triggered: a readiness is
  // reported once, when it begins, so the owner may leave it unconsumed.
  void Watch(int fd, bool edge_triggered);

  // Waits at most max_wait for a socket, one of curl's timers or a watched fd,
  // lets curl act on whatever is ready, and appends the watched fds that
  // became readable to *ready (which is cleared first). Returns the number of
  // readinesses seen: kMaxEvents means more may be waiting.
  int Turn(std::chrono::milliseconds max_wait, std::vector<int>* ready);
  static constexpr int kMaxEvents = 64;

  // The epoll set: readable while a socket or watched fd is ready, so that
  // another event loop can watch this one.
  int fd() const { return epoll_fd_; }
  // No transfer is running.
  bool idle() const { return running_.empty(); }
  // How long until curl's next timer is due (0 when due), at most `limit`.
  std::chrono::milliseconds TimeToTimer(std::chrono::milliseconds limit) const;

  // Removes every finished transfer and calls done(easy, CURLcode) for it;
  // the handle may be added again from inside done.
  void Collect(const std::function<void(void* easy, int result)>& done);

 private:
  static int OnSocket(void* easy, int socket, int what, void* self, void* socket_data);
  static int OnTimer(void* multi, long timeout_ms, void* self);
  void Act(int socket, int events);

  void* multi_;
  int epoll_fd_;
  std::vector<int> watched_;
  // When curl wants to be called for its timers; none while unset.
  bool timer_set_ = false;
  std::chrono::steady_clock::time_point timer_due_{};
  std::vector<void*> running_;
};

}  // namespace velkor
