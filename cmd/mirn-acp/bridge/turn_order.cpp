/*
 * Keeps one line of waiting turns per session. Join hands out a rising number and records it in
 * shared state; a Place may go once its number is the smallest left in its session's line, and
 * leaving wakes the waiters. Places share ownership of that state, so they may outlive the
 * TurnOrder that made them.
 */
#include "cmd/mirn-acp/bridge/turn_order.hpp"

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

namespace mirn::cmd {

struct TurnOrder::Lines {
  std::mutex mu;
  std::condition_variable_any left;  // a place left some line
  uint64_t next = 1;
  // The places of each session still in its line, by number (arrival order).
  std::unordered_map<std::string, std::set<uint64_t>> waiting;
};

TurnOrder::TurnOrder() : lines_(std::make_shared<Lines>()) {}

TurnOrder::Place TurnOrder::Join(const std::string& session_id) {
  if (session_id.empty()) return Place();
  std::lock_guard<std::mutex> lock(lines_->mu);
  const uint64_t number = lines_->next++;
  lines_->waiting[session_id].insert(number);
  return Place(lines_, session_id, number);
}

TurnOrder::Place::Place(std::shared_ptr<Lines> lines, std::string session_id, uint64_t number)
    : lines_(std::move(lines)), session_(std::move(session_id)), number_(number) {}

TurnOrder::Place::Place(Place&& other) noexcept
    : lines_(std::move(other.lines_)), session_(std::move(other.session_)), number_(other.number_) {
  other.lines_.reset();
}

TurnOrder::Place& TurnOrder::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held until now is given up first; overwriting it would leave its number in line
    // and block those behind it.
    Leave();
    lines_ = std::move(other.lines_);
    other.lines_.reset();
    session_ = std::move(other.session_);
    number_ = other.number_;
  }
  return *this;
}

TurnOrder::Place::~Place() { Leave(); }

bool TurnOrder::Place::WaitFirst(const base::Context& wait) const {
  if (!lines_) return true;
  std::unique_lock<std::mutex> lock(lines_->mu);
  return base::Wait(wait, lines_->left, lock, [&] {
    auto it = lines_->waiting.find(session_);
    return it == lines_->waiting.end() || it->second.empty() || *it->second.begin() == number_;
  });
}

void TurnOrder::Place::Leave() {
  if (!lines_) return;
  {
    std::lock_guard<std::mutex> lock(lines_->mu);
    auto it = lines_->waiting.find(session_);
    if (it != lines_->waiting.end()) {
      it->second.erase(number_);
      if (it->second.empty()) lines_->waiting.erase(it);
    }
    // Wakes all waiters: the sessions share one condition variable, and a single wake could reach
    // a turn that still may not go.
    lines_->left.notify_all();
  }
  // Done after the lock is released, since this may free the state that holds the mutex. It also
  // makes a second call return early.
  lines_.reset();
}

}  // namespace mirn::cmd
