/*
 * Handles share a State that pairs a stop source with the reason for ending. A cancel, or a look
 * past the deadline, goes through State::End, which stores the reason and then requests stop. That
 * runs the callbacks that children of a cancellable parent registered, passing the end and its
 * reason down.
 */
#include "common/base/context.hpp"

#include <functional>

namespace mirn::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::optional<Error> err;  // guarded by mu
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  bool cancellable = true;

  Error ErrOr(const Error& fallback) {
    std::lock_guard<std::mutex> lock(mu);
    return err.value_or(fallback);
  }

  // The first reason wins. The lock is dropped before request_stop, which runs the children's
  // callbacks on this thread: they call ErrOr, which locks mu again.
  void End(const Error& why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context::Context() : Context(Background()) {}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.state_->deadline;
  if (parent.state_->cancellable) {
    // The child keeps its parent alive; a strong pointer back would make the child own itself. If
    // the parent has already ended, emplace runs the callback at once.
    std::weak_ptr<State> weak = s;
    std::shared_ptr<State> p = parent.state_;
    s->parent_link.emplace(p->source.get_token(), std::function<void()>([weak, p] {
                             if (auto child = weak.lock()) child->End(p->ErrOr(ErrCanceled));
                           }));
  }
  return Context(s);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  Context child = WithCancel(parent);
  auto deadline = Clock::now() + timeout;
  // Reads of deadline take no lock, so it is settled here, before the handle is returned.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

void Context::Cancel() const {
  if (state_->cancellable) state_->End(ErrCanceled);
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  // No timer thread: the deadline is noticed by whoever looks.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->End(ErrDeadlineExceeded);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!state_->cancellable) return std::nullopt;
  (void)Done();  // a passed deadline becomes the error
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Sleep(const Context& ctx, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(m);
  Clock::time_point until = Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  // The predicate never holds, so only a stop or the time limit ends the wait.
  cv.wait_until(lock, ctx.Token(), until, [] { return false; });
  return !ctx.Done();
}

}  // namespace mirn::base
