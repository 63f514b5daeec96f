// The order in which turns take their agent session. Turns that go on in
// one agent session run one at a time, in the order their prompts arrived:
// each joins its session's line on the bus's delivery thread, where prompts
// are taken in arrival order, and waits on its pool thread until every
// turn ahead of it has left the line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/base/context.hpp"

namespace mirn::cmd {

class TurnOrder {
 public:
  struct Lines;

  // A turn's place in the line of its session. It leaves the line when
  // destroyed, so a turn that never runs lets the next one go.
  class Place {
   public:
    Place() = default;  // no session: never waits
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Waits until every place ahead of this one has left; false when
    // `wait` ended first.
    bool WaitFirst(const base::Context& wait) const;
    // Leaves the line; the next place may go. Idempotent.
    void Leave();

   private:
    friend class TurnOrder;
    Place(std::shared_ptr<Lines> lines, std::string session_id, uint64_t number);

    std::shared_ptr<Lines> lines_;
    std::string session_;
    uint64_t number_ = 0;
  };

  TurnOrder();

  // A place at the end of `session_id`'s line. A turn without a session id
  // makes a new session of its own and gets a place that never waits.
  Place Join(const std::string& session_id);

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace mirn::cmd
