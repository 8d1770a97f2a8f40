/*
 * Runs curl's multi interface on one epoll set. Curl names the sockets to watch through OnSocket
 * and its next deadline through OnTimer. Turn waits until the earlier of that deadline and the
 * caller's limit, then hands curl's sockets to curl_multi_socket_action. The caller's own
 * descriptors come back in `ready`. Add starts a transfer, and Collect detaches finished ones and
 * reports each handle with its result code.
 */
#include "common/curl_event_loop.h"

#include <curl/curl.h>
#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/http_client.h"

namespace velkor {
namespace {

// Used only for set-up failures; prints the errno text, then aborts.
[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

// Marks a socket that is in the epoll set (curl keeps it per socket for us).
char kRegistered;

}  // namespace

CurlEventLoop::CurlEventLoop() {
  CurlGlobalInit();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) Fail("curl_multi_init");
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) Fail("epoll_create1");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEventLoop::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEventLoop::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

CurlEventLoop::~CurlEventLoop() {
  for (void* easy : running_) curl_multi_remove_handle(multi_, easy);
  curl_multi_cleanup(multi_);
  close(epoll_fd_);
}

void CurlEventLoop::Add(void* easy) {
  // Recorded so the destructor can detach transfers still running.
  running_.push_back(easy);
  // curl asks, through OnTimer, to be called at once to start it.
  curl_multi_add_handle(multi_, easy);
}

// The caller's own descriptor joins curl's sockets in the same epoll set. Turn reports it in
// `ready` instead of passing it to curl.
void CurlEventLoop::Watch(int fd, bool edge_triggered) {
  epoll_event event{};
  event.events = EPOLLIN | (edge_triggered ? EPOLLET : 0u);
  event.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) Fail("epoll_ctl");
  watched_.push_back(fd);
}

int CurlEventLoop::OnSocket(void*, int socket, int what, void* self, void* socket_data) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    (void)epoll_ctl(loop->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  event.data.fd = socket;
  // A null socket_data means the marker was never assigned, so this is the socket's first
  // registration.
  int op = socket_data == nullptr ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(loop->epoll_fd_, op, socket, &event) != 0) {
    // A descriptor number that curl closed and opened again meanwhile.
    op = errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    (void)epoll_ctl(loop->epoll_fd_, op, socket, &event);
  }
  if (socket_data == nullptr) curl_multi_assign(loop->multi_, socket, &kRegistered);
  return 0;
}

int CurlEventLoop::OnTimer(void*, long timeout_ms, void* self) {
  auto* loop = static_cast<CurlEventLoop*>(self);
  // A negative timeout cancels curl's timer. A zero timeout makes the next Turn wait 0 ms.
  loop->timer_set_ = timeout_ms >= 0;
  if (loop->timer_set_) {
    loop->timer_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void CurlEventLoop::Act(int socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
}

std::chrono::milliseconds CurlEventLoop::TimeToTimer(std::chrono::milliseconds limit) const {
  if (!timer_set_) return limit;
  // Rounding up avoids waking just before the deadline: 2.3 ms left waits 3 ms, not 2. A deadline
  // already passed clamps to 0.
  auto due =
      std::chrono::ceil<std::chrono::milliseconds>(timer_due_ - std::chrono::steady_clock::now());
  return std::clamp(due, std::chrono::milliseconds(0), limit);
}

int CurlEventLoop::Turn(std::chrono::milliseconds max_wait, std::vector<int>* ready) {
  ready->clear();
  using std::chrono::steady_clock;
  const std::chrono::milliseconds wait = TimeToTimer(max_wait);
  epoll_event events[kMaxEvents];
  // On failure, such as an interrupted wait, n is -1 and no event is handled. The timer is still
  // checked.
  int n = epoll_wait(epoll_fd_, events, kMaxEvents, static_cast<int>(wait.count()));
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    // A linear scan, so cost grows with the number of watched descriptors.
    if (std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) {
      ready->push_back(fd);
      continue;
    }
    const uint32_t e = events[i].events;
    Act(fd, ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0));
  }
  // Cleared before Act, because curl may set a new timer through OnTimer during the call.
  if (timer_set_ && steady_clock::now() >= timer_due_) {
    timer_set_ = false;
    Act(CURL_SOCKET_TIMEOUT, 0);
  }
  return n;
}

void CurlEventLoop::Collect(const std::function<void(void* easy, int result)>& done) {
  int left = 0;
  // Returns null once curl's message queue is empty. Messages other than DONE are skipped.
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;  // gone once the handle is removed
    curl_multi_remove_handle(multi_, easy);
    std::erase(running_, easy);
    // Called after the handle has left both the multi handle and running_.
    done(easy, result);
  }
}

}  // namespace velkor
