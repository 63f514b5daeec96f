// A bounded set of threads that the pool owns: jobs run in the order they
// were submitted, on at most `max_threads` threads started as the load
// needs them and ended after `idle_retire` without work, with at most
// `max_queued` jobs waiting. Every thread is joined: by the next Submit once
// it ended by itself, else by Stop or the destructor.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/context.hpp"

namespace mirn::base {

// Stack of a pool thread. The program's parsers and encoders do not recurse
// on their input, so a job needs little; a small stack makes hundreds of
// threads cheap (fewer page tables, fewer touched pages).
inline constexpr size_t kWorkerStackBytes = 256u << 10;

class WorkerPool {
 public:
  // `name` names its threads (base::NameThisThread); a string literal.
  WorkerPool(const char* name, size_t max_threads, size_t max_queued,
             std::chrono::milliseconds idle_retire = std::chrono::milliseconds(2000));
  ~WorkerPool();  // Stop(now), then joins whatever still runs
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`. False, and `job` not run, when the pool is stopping or
  // `max_queued` jobs wait already.
  [[nodiscard]] bool Submit(std::function<void()> job);

  // Takes no more jobs, lets the queued and running ones finish until
  // `deadline`, and joins the threads. False when jobs were still running at
  // the deadline: their threads are then joined by the destructor.
  bool Stop(Clock::time_point deadline);

  // Threads that run now (for diagnostics and tests).
  size_t Threads() const;

 private:
  struct State;
  static void* Run(void* state);

  std::shared_ptr<State> state_;
};

}  // namespace mirn::base
