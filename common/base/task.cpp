/*
 * Hands a heap-allocated closure to a detached thread through its void* argument; RunTask then
 * owns and deletes it.
 */
#include "common/base/task.hpp"

#include <pthread.h>

#include <memory>

namespace mirn::base {

namespace {

void* RunTask(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void StartTask(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kTaskStackBytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, RunTask, owned.get()) == 0;
    pthread_attr_destroy(&attr);
  }
  // The task may already have deleted the closure, so `owned` must give up its pointer without
  // touching what it points to.
  if (started) {
    (void)owned.release();
    return;
  }
  (*owned)();
}

}  // namespace mirn::base
