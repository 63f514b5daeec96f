// What the bridge publishes: a turn's events as bus envelopes on its
// conversation's result subject, each checked against the bus's maximum
// payload and sent with the user's bearer token in the Authorization
// header.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mirn-acp/durable/journal.hpp"
#include "common/acp/types.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/durable_publisher.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/usersession/tokensource.hpp"
#include "internal/agent/sink.hpp"

namespace mirn::cmd {

// Where one turn's envelopes go.
struct Route {
  std::string convID;
  std::string activityChannelID;
  std::string resultSubject;
  std::string turnID;
};

// An envelope too large for one bus message.
struct payloadTooLarge {
  int64_t size = 0;  // of the message: envelope and headers
  int64_t max = 0;   // the bus's maximum payload
};

class Outbound : public agent::StreamObserver {
 public:
  Outbound(std::shared_ptr<natsbus::Bus> bus, std::shared_ptr<usersession::FileTokenSource> tokens);

  // Durable delivery: every envelope goes through `durable` with its
  // message id as Nats-Msg-Id, and a result counts as published only once
  // the stream acknowledged it; the turn's end is then written to
  // `journal`. Set before the first publish.
  void UseDurable(std::shared_ptr<natsbus::DurablePublisher> durable, std::shared_ptr<TurnJournal> journal);

  // An event of the agent's stream (an update or a permission request),
  // from the agent's reader. It holds no lock while it waits: only when no
  // token works any more does it wait for the identity provider (10 s at
  // most), and with durable delivery for room in the window of
  // unacknowledged messages (60 s at most). Meanwhile the reader reads
  // nothing more from the agent: back-pressure on the agent's output,
  // bounded. Updates are sent at the end of the burst (Idle); anything
  // else at once. With `cut_to_fit` (protocol 2), an update too large for
  // one bus message has its long texts cut until it fits (bound.hpp)
  // instead of being dropped.
  base::Status Streamed(const Route& route, acp::MessageType type, const acp::AnyPayload& payload,
                        bool cut_to_fit = false);
  // A message chunk: an update holding `text`, encoded straight from it.
  base::Status StreamedChunk(const Route& route, std::string_view text);

  // One envelope from a turn's own thread, with a token that is refreshed
  // first when due. An envelope larger than the bus's maximum payload is
  // not sent: the error then carries payloadTooLarge.
  base::Status Publish(const Route& route, acp::MessageType type, acp::AnyPayload payload,
                       const std::string& error_text);

  // A failure result: like Publish, with the error text cut as far as needed
  // for the envelope to fit in one bus message.
  base::Status PublishFailure(const Route& route, std::string error_text);

  // Sends what was published so far without waiting for the bus client's pause.
  void FlushSoon();

  // StreamObserver: the stream's token is read again for each block; the
  // updates of a burst go out at its end.
  void BlockRead() override;
  void Idle() override;

  // payloadTooLarge when `data` with an Authorization header of
  // `authorization` does not fit in a message of `max` bytes.
  static base::Status checkSize(std::string_view data, std::string_view authorization, int64_t max);

 private:
  // What one stream event is encoded in: reused, so that an update costs
  // no allocation. The agent's reader takes one for each event and gives it
  // back; no lock is held while it is used.
  struct streamBuffers {
    std::string id;
    std::string data;
    std::string authorization;  // "Bearer <token>"
    int64_t maxPayload = 0;
    uint64_t block = 0;  // the block of agent output the token was read for
  };
  std::unique_ptr<streamBuffers> takeBuffers();
  void giveBack(std::unique_ptr<streamBuffers> buffers);
  // Reads the token and the bus's limit again when a new block began.
  base::Status refreshAuthorization(streamBuffers& b);
  // Encodes in `b.data` the envelope of `update` cut to fit the bus, when
  // its encoding there is too large; unchanged when it cannot be made to fit.
  void cutToFit(const Route& route, const acp::UpdatePayload& update, streamBuffers& b);
  // Checks the size of the envelope in `b.data` and publishes it.
  base::Status streamEnvelope(const Route& route, acp::MessageType type, streamBuffers& b);
  // The one way a single-header envelope leaves: to the durable publisher
  // (its place in the publisher's order in `order`, when asked) or the core
  // bus. `releasing` lets the core bus empty `data` once the client has its
  // copy.
  base::Status send(const Route& route, const std::string& id, std::string& data, const std::string& authorization,
                    bool releasing, uint64_t* order = nullptr);
  // Publish's durable way for a result: waits for its acknowledgement and
  // records the turn's end.
  base::Status confirmResult(const Route& route, uint64_t order);
  // The largest message the bus takes, less the durable header when it is sent.
  int64_t messageLimit() const;

  std::shared_ptr<natsbus::DurablePublisher> durable_;
  std::shared_ptr<TurnJournal> journal_;

  std::shared_ptr<natsbus::Bus> bus_;
  std::shared_ptr<usersession::FileTokenSource> tokens_;

  std::atomic<uint64_t> block_{1};  // counts the blocks of agent output read
  std::mutex mu_;                   // guards free_ only
  std::vector<std::unique_ptr<streamBuffers>> free_;
};

}  // namespace mirn::cmd
