// The client connection under Bus: one TCP (or TLS) stream to a server of
// the pool, a reader thread that parses what the server sends and
// re-establishes the connection when it is lost, a writer thread that sends
// the output buffer in batches, and one delivery thread per subscription.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/natsbus/protocol.hpp"
#include "common/net/stream.hpp"

namespace mirn::natsbus {

// Messages (and their bytes) one subscription may hold for its handler;
// beyond either, new messages are dropped.
inline constexpr size_t kPendingMessagesLimit = 65536;
inline constexpr size_t kPendingBytesLimit = 64u << 20;

// Buffered output beyond which publishers wait for the writer (while
// connected).
inline constexpr size_t kMaxPendingOutput = 32u << 20;

class Conn;

// One subscription: its handler, the messages waiting for it, and the
// state of its delivery thread.
struct SubEntry {
  struct Incoming {
    Message msg;
    std::string reply;
    size_t size = 0;  // header and body bytes, as counted against the limit
  };
  enum class Mode { Running, Drain, Stop };

  uint64_t sid = 0;
  std::string subject;
  base::Context ctx;
  Handler handler;             // set for SubscribeCore
  ReplyHandler reply_handler;  // set for SubscribeCoreReply
  std::weak_ptr<Conn> conn;    // to send replies
  std::string name;            // the client name, for log lines

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> queue;
  size_t queued_bytes = 0;
  bool slow = false;  // dropping messages since the last report
  Mode mode = Mode::Running;
  bool finished = false;  // the delivery thread has ended

  // Queues one message, or drops it when the limits are reached.
  void Offer(const ServerOp& op);
  // Lets the delivery thread end: at once (Stop) or once the queue is empty (Drain).
  void End(Mode how);
  // Waits until the delivery thread has ended or `deadline` passes.
  bool WaitFinished(std::chrono::steady_clock::time_point deadline);
  // The body of the delivery thread.
  void Deliver();
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Connects to the first server of `cfg.URL` that accepts the connection.
  static base::Result<std::shared_ptr<Conn>> Open(const Config& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Buffers one message (no headers, a header map, or one header).
  base::Status Publish(std::string_view subject, std::string_view payload, const Headers* headers);
  base::Status Publish1(std::string_view subject, std::string_view name, std::string_view value,
                        std::string_view payload);
  // Has the writer send the buffer now.
  void FlushSoon();
  // The largest message the server accepts, from its latest INFO.
  int64_t MaxPayload();

  base::Result<std::shared_ptr<SubEntry>> Subscribe(const base::Context& ctx, const std::string& subject,
                                                    Handler h, ReplyHandler rh);
  base::Status Unsubscribe(const std::shared_ptr<SubEntry>& sub);

  // Drains (bounded by kDrainTimeout) and closes; later calls do nothing.
  void Close();

 private:
  enum class State { Connected, Reconnecting, Draining, Closed };
  struct PoolEntry {
    ServerAddr addr;
    std::chrono::steady_clock::time_point last_attempt{};
    int attempts = 0;
  };
  struct Handshake {
    std::shared_ptr<net::Stream> stream;
    ServerInfo info;
    bool ping_pending = false;  // the server pinged before we were ready
  };

  explicit Conn(const Config& cfg);

  // Dials `addr` and runs INFO / TLS / CONNECT / PING-PONG on the new stream.
  base::Result<Handshake> Connect(const ServerAddr& addr);
  void LearnServers(const std::vector<std::string>& urls);
  // Takes a new connection into use (under mu_); re-sends the subscriptions.
  void Adopt(Handshake& hs, size_t server);

  void ReadLoop();
  base::Error ReadUntilError(const std::shared_ptr<net::Stream>& stream);
  void HandleOp(const ServerOp& op);
  bool Reconnect();

  void WriteLoop();
  // The writer may send: a stream is up.
  bool Writable() const { return state_ == State::Connected || state_ == State::Draining; }
  // After a publish was appended: wakes the writer at most once per batch.
  void NudgeLocked();
  // Ends a message whose head is in out_: appends `payload`, or, when
  // `direct`, writes the buffer and `payload` from the calling publisher
  // (the writer waits meanwhile).
  void SendLocked(std::unique_lock<std::mutex>& lock, std::string_view payload, bool direct);
  // Hands the output buffer to the caller for writing (as sending_), with
  // the stream and connection epoch to write on.
  std::pair<std::shared_ptr<net::Stream>, uint64_t> BeginWriteLocked();
  // Ends a write begun with `lock` released: takes the lock again, reports
  // a failed write as a lost connection, and lets the writer go on.
  void FinishWrite(std::unique_lock<std::mutex>& lock, const base::Status& st, uint64_t epoch);
  // Marks the current stream as broken and makes the reader notice.
  void BreakLocked(const base::Error& cause);
  void KeepAliveLocked();

  // Checks that a message (`content_size` bytes of headers and payload,
  // `wire_size` with its protocol line) may be sent now, waiting for room
  // as needed. True when its publisher is to write it itself: a payload of
  // kDirectWriteBytes or more on a live connection, once the writer is idle,
  // instead of a copy in the output buffer.
  base::Result<bool> AdmitLocked(std::unique_lock<std::mutex>& lock, size_t content_size, size_t wire_size,
                                 size_t payload_size);
  // Sends a PING and waits for its PONG.
  base::Status Flush(std::chrono::steady_clock::time_point deadline);

  void HardClose();
  void LogClosed();

  Config cfg_;
  base::Context life_;  // canceled by the final close

  // Touched by the reader thread only (and by Open before it starts).
  std::vector<PoolEntry> pool_;
  size_t current_ = 0;
  Parser parser_;
  std::vector<char> read_buf_;
  std::optional<base::Error> server_error_;  // a -ERR that ends the connection

  std::mutex mu_;
  std::condition_variable writer_cv_;      // work for the writer
  std::condition_variable pong_cv_;        // PONGs and state changes
  std::condition_variable_any room_cv_;    // room in the output buffer
  State state_ = State::Closed;  // until the first connection is adopted
  bool close_started_ = false;
  bool refuse_publishes_ = false;  // the drain has reached its last flush
  std::shared_ptr<net::Stream> stream_;
  uint64_t epoch_ = 0;  // counts connections; flush waiters watch it
  std::string url_;     // of the connected server, for log lines
  int64_t max_payload_ = 1 << 20;
  std::string out_;      // buffered operations, appended by publishers
  std::string sending_;  // what the writer is sending (writer only)
  bool flush_pending_ = false;  // the writer has been woken for the buffer
  bool kick_ = false;           // send without lingering
  bool writing_ = false;
  bool stop_writer_ = false;
  std::optional<base::Error> broken_;  // why the current stream was given up
  uint64_t pings_sent_ = 0, pongs_received_ = 0;
  std::chrono::steady_clock::time_point next_ping_;
  uint64_t next_sid_ = 0;
  std::map<uint64_t, std::shared_ptr<SubEntry>> subs_;

  std::atomic<bool> closed_logged_{false};
  std::thread reader_, writer_;
};

}  // namespace mirn::natsbus
