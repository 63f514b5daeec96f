// Cancellation contexts: a copyable handle that ends by cancel, by deadline,
// or when its parent ends. Blocking operations take one and return early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/base/error.hpp"

namespace mirn::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // Same as Background().
  Context();

  // The root context: never ends.
  static Context Background();

  // A child that ends when Cancel() is called on it or when `parent` ends.
  static Context WithCancel(const Context& parent);

  // A child that also ends at `timeout` from now. No thread watches the
  // deadline: Done, Err, Wait and Sleep see it; a stop callback on Token
  // fires only on a cancel (its own or a parent's).
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context (and its children). No effect on Background().
  void Cancel() const;

  bool Done() const;

  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;

  std::optional<Clock::time_point> Deadline() const;

  // Requested when the context ends; use with stop_callback or
  // condition_variable_any waits.
  std::stop_token Token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits `d`; returns false early when `ctx` ends first.
bool Sleep(const Context& ctx, Clock::duration d);

// Waits on `cv` until `pred` holds or `ctx` ends; returns pred().
template <typename Pred>
bool Wait(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return true;  // no stop callback to register and remove
  if (auto deadline = ctx.Deadline()) {
    bool ok = cv.wait_until(lock, ctx.Token(), *deadline, pred);
    if (!ok) (void)ctx.Done();  // records the expiry as the context's error
    return ok;
  }
  return cv.wait(lock, ctx.Token(), pred);
}

// The same, ending at `until` at the latest.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Clock::time_point until, Pred pred) {
  if (pred()) return true;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  bool ok = cv.wait_until(lock, ctx.Token(), until, pred);
  if (!ok) (void)ctx.Done();
  return ok;
}

}  // namespace mirn::base
