#include "common/base/worker_pool.hpp"

#include <algorithm>

#include "common/base/system.hpp"

namespace mirn::base {

struct WorkerPool::State {
  const char* name = "worker";
  size_t max_threads;
  size_t max_queued;
  std::chrono::milliseconds idle_retire;
  mutable std::mutex mu;
  std::condition_variable work;  // a job was queued, or stopping
  std::condition_variable idle;  // a job ended
  std::deque<std::function<void()>> queue;
  std::vector<pthread_t> threads;   // started and not yet joined
  std::vector<pthread_t> finished;  // ended by themselves, to be joined
  size_t running = 0;               // threads not yet finished
  size_t waiting = 0;               // threads waiting for a job
  size_t busy = 0;                  // jobs running
  bool stopping = false;

  // Joins the threads that ended by themselves; called with mu held.
  void joinFinished() {
    for (pthread_t t : finished) {
      pthread_join(t, nullptr);
      threads.erase(std::find_if(threads.begin(), threads.end(), [t](pthread_t x) { return pthread_equal(x, t); }));
    }
    finished.clear();
  }
};

WorkerPool::WorkerPool(const char* name, size_t max_threads, size_t max_queued, std::chrono::milliseconds idle_retire)
    : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queued = max_queued;
  state_->idle_retire = idle_retire;
}

WorkerPool::~WorkerPool() {
  (void)Stop(Clock::now());
  // Threads still in a job are waited for here: they use the state only.
  std::vector<pthread_t> threads;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    threads.swap(state_->threads);
    state_->finished.clear();
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

void* WorkerPool::Run(void* arg) {
  State* s = static_cast<State*>(arg);
  NameThisThread(s->name);
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    ++s->waiting;
    bool got = s->work.wait_for(lock, s->idle_retire, [s] { return s->stopping || !s->queue.empty(); });
    --s->waiting;
    if (s->queue.empty()) {
      // Stopping, or idle for long enough: a burst's threads do not stay.
      if (!got && !s->stopping) s->finished.push_back(pthread_self());
      --s->running;
      s->idle.notify_all();
      return nullptr;
    }
    std::function<void()> job = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->busy;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before it counts as ended
    lock.lock();
    --s->busy;
    s->idle.notify_all();
  }
}

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->joinFinished();
  if (state_->stopping || state_->queue.size() >= state_->max_queued + state_->waiting) return false;
  state_->queue.push_back(std::move(job));
  if (state_->waiting < state_->queue.size() && state_->running < state_->max_threads) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) == 0) {
      bool started = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
                     pthread_create(&thread, &attr, Run, state_.get()) == 0;
      pthread_attr_destroy(&attr);
      if (started) {
        state_->threads.push_back(thread);
        ++state_->running;
      }
    }
    // No thread could be started: the job waits for a running one. With
    // none at all it would wait for ever, so it is refused.
    if (state_->running == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  state_->work.notify_one();
  return true;
}

bool WorkerPool::Stop(Clock::time_point deadline) {
  std::vector<pthread_t> threads;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->work.notify_all();
    // Only a job holds a thread up: an idle thread leaves as soon as it
    // wakes, so it is joined below whatever the deadline.
    bool ended = state_->idle.wait_until(
        lock, deadline, [this] { return state_->running == 0 || (state_->busy == 0 && state_->queue.empty()); });
    if (!ended) return false;
    threads.swap(state_->threads);
    state_->finished.clear();
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return true;
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace mirn::base
