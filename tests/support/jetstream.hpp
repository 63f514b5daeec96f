// The platform's side of durable delivery in tests: a stream made on a
// real nats-server with JetStream, and reading it back from a sequence on,
// as a platform subscriber catching up would.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/natsbus/natsbus.hpp"

namespace mirn::testsupport {

// The nats-server arguments for JetStream with its store in `store_dir`.
std::vector<std::string> JetStreamArgs(const std::string& store_dir);

// Creates the stream `name` capturing `subjects`, with `replicas` copies;
// fails the test when it cannot.
void AddStream(natsbus::Bus& bus, const std::string& name, const std::vector<std::string>& subjects, int replicas = 1);

// Deletes the stream `name` (with its consumers) or its consumer
// `consumer`, as an operator would; fails the test when it cannot.
void DeleteStream(natsbus::Bus& bus, const std::string& name);
void DeleteConsumer(natsbus::Bus& bus, const std::string& stream, const std::string& consumer);

// Whether the stream `name` holds the durable consumer `consumer` now.
bool HasConsumer(natsbus::Bus& bus, const std::string& stream, const std::string& consumer);

// The name of the server that leads the stream now ("" when it has none or
// cannot tell).
std::string StreamLeader(natsbus::Bus& bus, const std::string& name);

// Messages the stream holds now (0 when it cannot tell).
uint64_t StreamMessages(natsbus::Bus& bus, const std::string& name);

// One stored message: its stream sequence, subject and envelope.
struct Stored {
  uint64_t seq = 0;
  std::string subject;
  nlohmann::json envelope;
};

// Reads the messages of `filter` in stream `name` from sequence `from` on,
// in stream order, until `done` holds for what was read or `bound` passed.
// `done` runs after each message: look at the last one, not all.
std::vector<Stored> ReadStream(natsbus::Bus& bus, const std::string& name, const std::string& filter, uint64_t from,
                               const std::function<bool(const std::vector<Stored>&)>& done,
                               std::chrono::milliseconds bound);

// Whether a stream holds a publisher's messages in the order it handed them
// over; `got` holds the hand-over position (0 to n-1) of each stored
// message, in stream order. One exception is allowed, which the NATS client
// makes and no publisher can prevent: when a socket write fails, the client
// keeps what sat in its write buffer (at most 32 KiB) and sends it first
// after the reconnect, ahead of messages that went into the dead socket and
// that the publisher sends again after it. So one run of at most
// `max_early` consecutive positions may come early. Returns "" when `got` is
// that order with every message once, else what is wrong.
std::string StreamOrderFault(const std::vector<size_t>& got, size_t n, size_t max_early);

// The most messages of at least `min_bytes` each on the wire that the NATS
// client's write buffer (32 KiB) holds.
inline size_t InClientWriteBuffer(size_t min_bytes) { return (32u << 10) / min_bytes; }

}  // namespace mirn::testsupport
