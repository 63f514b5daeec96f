// Runs a function when the scope ends, however it ends: the one way to undo
// a step on every return path (forget a turn, remove a temporary file).
//
//   base::Defer forget([&] { turns.erase(id); });
#pragma once

#include <utility>

namespace mirn::base {

template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace mirn::base
