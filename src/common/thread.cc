/*
 * Starts detached pthreads with a chosen stack size, passing the callable through a heap copy that
 * the new thread owns.
 */
#include "common/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velkor {
namespace {
// Takes ownership of the heap function, so it is deleted once the thread's work returns.
void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

void StartDetachedThread(std::function<void()> fn, size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, &Trampoline, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_fn;
    std::fputs("cannot start thread\n", stderr);
    std::abort();
  }
}

}  // namespace velkor
