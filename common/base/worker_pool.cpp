#include "common/base/worker_pool.hpp"

namespace mirn::base {

struct WorkerPool::State {
  size_t max_threads;
  size_t max_queued;
  mutable std::mutex mu;
  std::condition_variable work;  // a job was queued, or stopping
  std::condition_variable idle;  // a job ended
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t waiting = 0;  // threads waiting for a job
  size_t busy = 0;     // jobs running
  bool stopping = false;
};

WorkerPool::WorkerPool(size_t max_threads, size_t max_queued) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queued = max_queued;
}

WorkerPool::~WorkerPool() {
  (void)Stop(Clock::now());
  // Threads still in a job are waited for here: they use the state only.
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void* WorkerPool::Run(void* arg) {
  State* s = static_cast<State*>(arg);
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    ++s->waiting;
    s->work.wait(lock, [s] { return s->stopping || !s->queue.empty(); });
    --s->waiting;
    if (s->queue.empty()) return nullptr;  // stopping, nothing left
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
  if (state_->stopping || state_->queue.size() >= state_->max_queued + state_->waiting) return false;
  state_->queue.push_back(std::move(job));
  if (state_->waiting < state_->queue.size() && state_->threads < state_->max_threads) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) == 0) {
      bool started = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0 &&
                     pthread_create(&thread, &attr, Run, state_.get()) == 0;
      pthread_attr_destroy(&attr);
      if (started) {
        threads_.push_back(thread);
        ++state_->threads;
      }
    }
    // No thread could be started: the job waits for a running one. With
    // none at all it would wait for ever, so it is refused.
    if (state_->threads == 0) {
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
    bool ended = state_->idle.wait_until(lock, deadline, [this] { return state_->queue.empty() && state_->busy == 0; });
    if (!ended) return false;
    threads.swap(threads_);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return true;
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

}  // namespace mirn::base
