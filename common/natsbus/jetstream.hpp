// JetStream as durable delivery needs to know it, on the process's one bus
// connection: the stream that stores a set of subjects, the streams that
// capture what they should not, a durable consumer as the server holds it,
// and what a stream's acknowledgement looks like. Publishing is
// durable_publisher.hpp, reading durable_input.hpp. The streams and their
// limits belong to the platform; nothing here creates or changes a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"

struct __jsCtx;
struct __natsConnection;
struct __natsSubscription;
struct __natsStatistics;
struct __natsMsg;

namespace mirn::natsbus {

// Whether every subject that `subject` (wildcards allowed) stands for is
// also matched by `filter`: "mirn.acp.>" covers "mirn.acp.u.b.*.result",
// "mirn.acp.u.b.*.input" does not cover "mirn.acp.u.b.>".
bool SubjectCovers(std::string_view filter, std::string_view subject);

// A stream as the bridge needs to know it.
struct StreamFound {
  std::string Name;
  int Replicas = 1;
  std::chrono::nanoseconds DuplicateWindow{0};
};

// The stream that captures every one of `subjects`. Fails when JetStream is
// not available on the bus, or when no stream captures them all; the error
// names the subjects.
base::Result<StreamFound> FindStream(Bus& bus, const std::vector<std::string>& subjects,
                                     std::chrono::milliseconds wait);
// The same on a connection of the client's own (doctor's short one).
base::Result<StreamFound> FindStreamOn(__natsConnection* nc, const std::vector<std::string>& subjects,
                                       std::chrono::milliseconds wait);

// The names of the streams that capture any of `subjects` (concrete
// subjects, such as a bridge's ping and discover subjects): empty when
// none does or the bus has no JetStream.
base::Result<std::vector<std::string>> StreamsCapturing(Bus& bus, const std::vector<std::string>& subjects,
                                                        std::chrono::milliseconds wait);
base::Result<std::vector<std::string>> StreamsCapturingOn(__natsConnection* nc,
                                                          const std::vector<std::string>& subjects,
                                                          std::chrono::milliseconds wait);

// Whether `data` is JetStream's acknowledgement of a message it stored
// ({"stream":"S","seq":7}, or its error form {"stream":..,"error":{..}}):
// what a request on a subject that a stream captures gets from the stream,
// which is no answer of whoever the request was for.
bool IsJetStreamAck(std::string_view data);

// A durable consumer as the server holds it now.
struct ConsumerFound {
  uint64_t Pending = 0;    // stored messages not yet delivered
  int64_t AckPending = 0;  // delivered and not yet acknowledged
  uint64_t Delivered = 0;  // the stream sequence delivered last
  bool Pull = true;        // a pull consumer (no deliver subject)
  std::string Filter;      // its filter subject
};

// Carried by FindConsumerOn's error when the stream itself is missing; find
// it with base::As<StreamMissing>.
struct StreamMissing {};

// The durable consumer `name` of `stream`: nullopt when the stream holds no
// such consumer; an error when the stream is missing (StreamMissing) or the
// server cannot tell.
base::Result<std::optional<ConsumerFound>> FindConsumerOn(__natsConnection* nc, const std::string& stream,
                                                          const std::string& name, std::chrono::milliseconds wait);

}  // namespace mirn::natsbus
