// Where the agent connection hands what happens in a running turn. The
// connection knows only the agent's protocol; the bridge implements these
// and decides what reaches the bus.
#pragma once

#include <string_view>

#include "common/acp/types.hpp"
#include "common/base/error.hpp"

namespace mirn::agent {

// The events of one running turn. Chunk and Update run on the connection's
// reader thread, in the agent's order, and must not wait; so does
// PermissionQuestion.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  // A piece of the answer text.
  virtual void Chunk(std::string_view text) = 0;
  // A tool call that started or ended, or usage figures.
  virtual void Update(const acp::UpdatePayload& update) = 0;
  // A permission question for the user; an error when it could not be put.
  virtual base::Status PermissionQuestion(const acp::PermissionRequestPayload& question) = 0;
};

// The rhythm of the agent's output as a whole, for whoever batches what the
// sinks publish. On the reader thread.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // A new block of output was read; the events it carries follow.
  virtual void BlockRead() {}
  // The output paused after a burst: nothing should be held past this.
  virtual void Idle() {}
};

}  // namespace mirn::agent
