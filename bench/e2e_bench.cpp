// End-to-end figures of `mirn-acp serve`: a bus prompt goes to a flooding
// ACP agent and its updates come back over a real nats-server to a
// subscriber here. Everything runs on 127.0.0.1: nats-server, the tests'
// stand-in for the identity provider and the backend (tests/stub), a
// configuration directory, the bridge, and this program itself as the agent
// (--agent).
//
//   e2e_bench [--bin PATH] [--reps N] [--only flood|paced|conc-256] [--keep]
//   e2e_bench --durable [--bin PATH] [--reps N] [--keep]
//
// Defaults: the mirn-acp built beside it, 3 repetitions, every scenario;
// --keep leaves each run's directory (configuration, logs) in $TMPDIR.
//
// Prints, as medians over the repetitions: start-up to the ready line, idle
// RSS, flood (100,000 × 64 B) updates/s, bridge CPU per update and peak RSS,
// paced (1,000 chunks/s) latency p50/p99, and 256 conversations at once:
// total time and peak RSS. Every run checks that no update was lost, that
// updates arrived in order with distinct message ids and the bearer token.
//
// --durable compares the bridge in durable delivery (JetStream, stream MIRN
// on mirn.acp.*.*.*.*, the input and result subjects) with a raw JetStream
// publisher on the same NATS C client (one Authorization header and
// Nats-Msg-Id per message, asynchronous publish
// with at most 256 unacknowledged, the bridge's window), in one interleaved
// run (raw and bridge alternate, each on a fresh nats-server): flood
// updates/s, and the latency of a paced flow (1,000 per second) until stored.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/loopback.hpp"
#include "tests/support/stub_server.hpp"

// Plays two parts in one binary: started with --agent it is the ACP agent that floods chunks, and
// started by hand it is the driver and the measuring subscriber. Each Run starts a nats-server,
// the stub and the bridge; Turn publishes prompts, the bridge launches this executable as its
// agent, and the updates come back to Probe::OnMsg on a NATS client thread. The agent stamps each
// chunk with time and sequence number, from which Probe derives latency and order. Probe's mutex
// guards what the callback and the measuring code share. RunDurable sets the same path beside
// RawJetStream, which publishes straight to the stream.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using mirn::bench::Accepts;
using mirn::bench::FreePort;

// Shared by three places that must agree: the bridge's session file, the header the raw publisher
// sets, and the comparison in Probe::OnMsg.
constexpr const char* kToken = "bench-access-token-0123456789abcdef";

// Wall-clock time, because the stamp is written in the agent process and subtracted from a reading
// taken in this one. Present-day values have 19 digits, which is the width AppendChunk prints and
// the readers cut out.
int64_t WallNanos() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- the agent

void WriteAll(const std::string& s) {
  // A pipe may take fewer bytes than offered, so the loop goes on from the offset reached. An
  // interrupted call is repeated; another failure ends the agent process with status 0, since
  // without its stdout it has nothing left to do.
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);
    off += size_t(n);
  }
}

// One chunk line; its text starts with the send time and sequence number.
void AppendChunk(std::string& out, const std::string& session, int64_t seq, size_t size) {
  // The stamp is 34 bytes: "~t", 19 digits, "~s", 10 digits and "~". Zero padding keeps it at
  // fixed width, so the receivers can cut the fields out by offset without parsing the JSON.
  char head[64];
  int n = std::snprintf(head, sizeof head, "~t%019lld~s%010lld~", (long long)WallNanos(), (long long)seq);
  std::string text(head, size_t(n));
  // The size counts the stamp: 64 gives 34 bytes of stamp and 30 of padding. A size below 34 still
  // yields the whole stamp, so the text is then longer than asked for. Stamp and padding hold no
  // character that JSON would need escaped.
  if (text.size() < size) text.append(size - text.size(), 'x');
  out += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")";
  out += session;
  out += R"(","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  out += text;
  out += "\"}}}}\n";
}

// An ACP agent that answers a prompt "flood N S [R]" with N text chunks of
// S bytes (R per second when given), then end_turn.
int RunAgent() {
  // Reads stdin in blocks, keeps an incomplete line in the buffer until its newline arrives, and
  // answers requests strictly one after another. While a prompt is being flooded nothing else is
  // read, so a second prompt to the same agent process waits for the first to finish. End of input
  // or a read error ends the agent.
  std::string line;
  int sessions = 0;
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    in.append(buf, size_t(n));
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      line = in.substr(0, nl);
      in.erase(0, nl + 1);
      // Parsing without exceptions yields a discarded value for a malformed line, which is not an
      // object and is skipped. Messages without an id are notifications and those without a method
      // are responses; neither is due an answer.
      json msg = json::parse(line, nullptr, false);
      if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
      const std::string method = msg["method"].get<std::string>();
      json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
      if (method == "initialize") {
        reply["result"] = {
            {"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}, {"authMethods", json::array()}};
      } else if (method == "session/new") {
        // The counter makes session ids distinct within one agent process: flood-1, flood-2 and so
        // on.
        reply["result"] = {{"sessionId", "flood-" + std::to_string(++sessions)}};
      } else if (method == "session/load" || method == "session/close") {
        reply["result"] = json::object();
      } else if (method == "session/prompt") {
        const std::string session = msg["params"]["sessionId"].get<std::string>();
        std::string question;
        for (const auto& block : msg["params"]["prompt"]) {
          if (block.value("type", "") == "text") question = block.value("text", "");
        }
        long long count = 0, size = 64, rate = 0;
        // Fields missing from the question keep their defaults: "flood 100 64" leaves the rate at
        // 0, meaning unpaced, and a question of another form leaves the count at 0, so the turn
        // ends without a chunk.
        std::sscanf(question.c_str(), "flood %lld %lld %lld", &count, &size, &rate);
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        for (long long i = 0; i < count; ++i) {
          if (rate > 0) {
            // The due time is counted from the start of the turn, not from the previous chunk, so
            // a late wake-up does not push back all that follow. At a rate of 1000, chunk 5 is due
            // 5 ms after the start.
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / rate));
            out.clear();
          }
          AppendChunk(out, session, i, size_t(size));
          // A paced chunk goes out at once, since its delay is what gets measured. Unpaced chunks
          // are gathered to about 60,000 bytes per write, so that system calls in the agent do not
          // limit the flood; their stamps then include the time spent in this buffer.
          if (rate > 0 || out.size() >= 60000) {
            WriteAll(out);
            out.clear();
          }
        }
        // Sends the last partial batch before the reply below, so that the chunks precede end_turn
        // on the pipe. After a paced turn the buffer is already empty and this writes nothing.
        WriteAll(out);
        reply["result"] = {{"stopReason", "end_turn"}};
      } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      WriteAll(reply.dump() + "\n");
    }
  }
}

// ---------------------------------------------------------------- helpers

std::string Numbered(const char* prefix, int i, const char* suffix = "") {
  // Builds names such as mirn.acp.u1.bench.c3.input from a prefix, the number 3 and a suffix.
  std::string s(prefix);
  s += std::to_string(i);
  s += suffix;
  return s;
}

// Starts a program found through PATH with this process's environment and returns its pid, or -1
// when it could not be started. The caller owns the child and has to hand the pid to Stop, which
// also reaps it.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<char*> argv;
  // The array holds pointers into the strings of args, which must stay unchanged until the spawn
  // call returns. The cast is there because the interface takes char* without const.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The order of the two actions matters: stdout is opened on the file first, then stderr is made
  // a copy of it, so both streams share one file and one offset.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void Stop(pid_t pid) {
  // Spawn's -1 must not reach kill, where it would address every process this user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows 300 polls of 10 ms, about 3 seconds, for an orderly exit before SIGKILL. A successful
  // waitpid also reaps the child, so no zombie is left behind.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A /proc/PID/status field in KiB.
double StatusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // Skips the key and its colon; atof then passes over the blanks and stops at the unit. "VmRSS:
    // 2048 kB" with the key VmRSS gives 2048. A field that is not found gives 0.
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1);
  }
  return 0;
}

// utime + stime of the process, in seconds.
double CPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so the split starts after the last ")" and the blank behind it. The first word read is
  // therefore field 3, and utime and stime are fields 14 and 15. Children of the process are not
  // included.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The time each thread of the process ran (schedstat, exact to the
// nanosecond, where stat counts whole ticks), in seconds, summed by thread
// name (the bridge names its threads; the NATS client's keep the process's).
std::map<std::string, double> CPUSecondsByThread(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  // With the error code given, a process directory that cannot be opened yields an empty map
  // instead of an exception. A thread whose schedstat can no longer be read is left out of the
  // sum.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream sched(task.path() / "schedstat");
    double ran_ns = 0;
    if (sched >> ran_ns) out[name] += ran_ns / 1e9;
  }
  return out;
}

// ---------------------------------------------------------------- nats-server

// A nats-server on `port`, with JetStream on a store in `dir` when `jetstream`.
pid_t StartNats(const fs::path& dir, int port, bool jetstream) {
  std::ofstream conf(dir / "nats.conf");
  // The limits are 64 MiB per message and 256 MiB of unsent data per client. nats-server
  // disconnects a client whose pending data passes its limit, which a flood could otherwise bring
  // about for a subscriber that falls behind.
  conf << "listen: \"127.0.0.1:" << port << "\"\nmax_payload: 67108864\nmax_pending: 268435456\n";
  if (jetstream) conf << "jetstream { store_dir: \"" << (dir / "js").string() << "\" }\n";
  // Closed before the spawn, so that the server reads the complete file rather than what has been
  // flushed so far.
  conf.close();
  pid_t pid = Spawn({"nats-server", "-c", (dir / "nats.conf").string()}, (dir / "nats.log").string());
  // Polls for up to about 5 seconds. The pid is returned even if the port has not opened by then;
  // callers find that out when their connection fails.
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// The stream of durable delivery: every mirn.acp subject, on file.
bool AddStream(natsConnection* nc) {
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) return false;
  // Each star stands for one subject token, so the pattern takes in mirn.acp.u1.bench.c1.input as
  // well as the matching .result. Prompts are thus stored in the stream too, although Turn sends
  // them with a plain publish.
  const char* subjects[] = {"mirn.acp.*.*.*.*"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "MIRN";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  natsStatus s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  if (s != NATS_OK) std::cerr << "add stream: " << natsStatus_GetText(s) << "\n";
  return s == NATS_OK;
}

// ---------------------------------------------------------------- the subscriber

struct Probe {
  // Held by OnMsg while it updates the fields below, and by the measuring code while it reads
  // them. The counters are not reset, so one Probe serves one measurement.
  std::mutex mu;
  std::condition_variable cv;
  int results = 0;
  int64_t updates = 0;
  // A new subject starts at 0 through the map's default value, which is also the agent's first
  // sequence number.
  std::map<std::string, int64_t> next_seq;  // per conversation
  std::unordered_set<std::string> ids;
  std::vector<double> latency_ms;
  int64_t first_ns = 0, last_ns = 0;
  std::vector<std::string> problems;

  void Problem(std::string p) {
    // Keeps the first five reports, so that one fault repeated over 100,000 updates does not flood
    // the output.
    if (problems.size() < 5) problems.push_back(std::move(p));
  }

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* self = static_cast<Probe*>(closure);
    // Taken before the mutex is requested, so that waiting for the lock does not count as latency.
    const int64_t now = WallNanos();
    std::string_view data(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m)));
    std::string_view subject(natsMsg_GetSubject(m));
    const char* auth = nullptr;
    bool bearer_ok = natsMsgHeader_Get(m, "Authorization", &auth) == NATS_OK && auth != nullptr &&
                     std::string_view(auth) == std::string("Bearer ") + kToken;
    std::lock_guard lock(self->mu);
    if (!bearer_ok) self->Problem("an envelope without the bearer token");
    // Looks for the type as plain text instead of parsing the envelope, which keeps the subscriber
    // cheap at flood rate. This depends on the sender writing the JSON without blanks around the
    // colon.
    if (data.find(R"("type":"result")") != std::string_view::npos) {
      ++self->results;
      self->cv.notify_all();
    } else if (data.find(R"("type":"update")") != std::string_view::npos) {
      ++self->updates;
      self->cv.notify_all();
      if (self->first_ns == 0) self->first_ns = now;
      self->last_ns = now;
      // The opening {"message_id":" is 15 characters long and the next 26 are taken as the id. The
      // raw publisher's ids are 15 characters, so the slice there also holds the 11 that follow,
      // which are the same in each message and leave the slices distinct.
      if (data.size() > 42 && !self->ids.insert(std::string(data.substr(15, 26))).second) {
        self->Problem("a repeated message id");
      }
      // The length test makes sure that the complete 34-byte stamp lies inside the data before
      // fields are cut from it.
      if (size_t t = data.find("~t"); t != std::string_view::npos && t + 34 < data.size()) {
        int64_t sent = std::atoll(std::string(data.substr(t + 2, 19)).c_str());
        int64_t seq = std::atoll(std::string(data.substr(t + 24, 10)).c_str());
        self->latency_ms.push_back(double(now - sent) / 1e6);
        int64_t& want = self->next_seq[std::string(subject)];
        if (seq != want) self->Problem("updates out of order");
        // Continues from the number that came, not the one expected, so one gap is reported once:
        // with 0, 1, 3, 4 the 3 is a problem and the 4 is in order again.
        want = seq + 1;
      }
    }
    // The callback owns the message it is given and has to release it on each call.
    natsMsg_Destroy(m);
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks a measured value without interpolating: of 3000 samples, p 0.99 takes index 2970 of the
  // sorted copy. The minimum keeps p = 1 inside the array, and an empty set gives 0.
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ---------------------------------------------------------------- raw JetStream publisher

// What the raw publisher measured: acknowledged messages per second from the
// first publish to the last acknowledgement, and each message's publish →
// acknowledgement time; and the same at a subscriber of the subject, as the
// bridge's figures are taken.
struct RawFigures {
  double rate = 0;       // acknowledged
  double seen_rate = 0;  // at a subscriber, as the bridge's is measured
  std::vector<double> ack_ms, seen_ms;
  std::vector<std::string> problems;
};

struct RawAcks {
  std::mutex mu;
  std::condition_variable cv;
  int64_t acked = 0, failed = 0;
  int64_t last_ns = 0;
  std::vector<double> ack_ms;

  static void OnAck(jsCtx*, natsMsg* m, jsPubAck* pa, jsPubAckErr*, void* closure) {
    auto* self = static_cast<RawAcks*>(closure);
    const int64_t now = WallNanos();
    std::string_view data(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m)));
    int64_t sent = 0;
    // The send time is read back from the published message itself, so no table of outstanding
    // messages is needed. Without a stamp it stays 0 and no latency is recorded.
    if (size_t t = data.find("~t"); t != std::string_view::npos && t + 21 < data.size()) {
      sent = std::atoll(std::string(data.substr(t + 2, 19)).c_str());
    }
    std::lock_guard lock(self->mu);
    // A null acknowledgement means that the publish failed. Both outcomes are counted and
    // signalled, because the waiting code stops at acknowledged plus failed.
    if (pa != nullptr) {
      ++self->acked;
      self->last_ns = now;
      if (sent > 0) self->ack_ms.push_back(double(now - sent) / 1e6);
    } else {
      ++self->failed;
    }
    self->cv.notify_all();
    natsMsg_Destroy(m);
  }
};

// Publishes `count` envelopes of the bridge's update shape with a `size`-byte
// text (`rate` per second when given, else as fast as the window allows) to
// a fresh nats-server's stream, each with the Authorization header and a
// Nats-Msg-Id, at most 256 unacknowledged.
RawFigures RawJetStream(const fs::path& dir, int64_t count, size_t size, int64_t rate, bool keep) {
  RawFigures out;
  fs::create_directories(dir);
  const int port = FreePort();
  pid_t nats = StartNats(dir, port, true);
  natsConnection* nc = nullptr;
  RawAcks acks;
  jsCtx* js = nullptr;
  Probe probe;
  natsConnection* probe_conn = nullptr;
  natsSubscription* sub = nullptr;
  // The subscriber has a connection of its own, and the flush makes sure the server knows the
  // subscription before the first publish. A message sent earlier would not reach it and would be
  // missing from the count.
  if (natsConnection_ConnectTo(&probe_conn, ("nats://127.0.0.1:" + std::to_string(port)).c_str()) == NATS_OK) {
    natsConnection_Subscribe(&sub, probe_conn, "mirn.acp.u1.raw.*.result", Probe::OnMsg, &probe);
    // Lifts the client's limits on queued messages and bytes; with limits in place the library
    // drops messages when the callback falls behind, and they would look like losses.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    natsConnection_Flush(probe_conn);
  }
  if (natsConnection_ConnectTo(&nc, ("nats://127.0.0.1:" + std::to_string(port)).c_str()) != NATS_OK ||
      !AddStream(nc)) {
    out.problems.push_back("raw: no JetStream");
  } else {
    jsOptions o;
    jsOptions_Init(&o);
    // With 256 messages outstanding, the publish call waits for room. The stamp is taken before
    // that call, so the wait is part of the acknowledgement time.
    o.PublishAsync.MaxPending = 256;
    o.PublishAsync.AckHandler = &RawAcks::OnAck;
    o.PublishAsync.AckHandlerClosure = &acks;
    natsConnection_JetStream(&js, nc, &o);
  }
  const std::string bearer = std::string("Bearer ") + kToken;
  int64_t first_ns = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; js != nullptr && i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / rate));
    char head[64];
    const int64_t now = WallNanos();
    if (first_ns == 0) first_ns = now;
    int n = std::snprintf(head, sizeof head, "~t%019lld~s%010lld~", (long long)now, (long long)i);
    std::string text(head, size_t(n));
    if (text.size() < size) text.append(size - text.size(), 'x');
    // Must differ for each message, since JetStream discards a repeated Nats-Msg-Id as a
    // duplicate. Adding the index to 1000000000 keeps the number ten digits long.
    const std::string id = "01RAW" + std::to_string(1000000000 + i);
    const std::string body = R"({"message_id":")" + id + R"(","turn_id":"t1","conversation_id":"c1","type":"update",)" +
                             R"("payload":{"kind":"message_chunk","text":")" + text + R"("}})";
    natsMsg* m = nullptr;
    natsMsg_Create(&m, "mirn.acp.u1.raw.c1.result", nullptr, body.data(), int(body.size()));
    natsMsgHeader_Set(m, "Authorization", bearer.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    if (js_PublishMsgAsync(js, &m, &po) != NATS_OK) {
      out.problems.push_back("raw: a publish failed");
      // A successful publish takes the message over and clears the pointer; after a failure it may
      // still belong to this code.
      if (m != nullptr) natsMsg_Destroy(m);
      break;
    }
  }
  if (js != nullptr) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    js_PublishAsyncComplete(js, &po);
  }
  {
    std::unique_lock lock(acks.mu);
    acks.cv.wait_for(lock, std::chrono::seconds(60), [&] { return acks.acked + acks.failed >= count; });
    if (acks.acked != count) out.problems.push_back("raw: acknowledged " + std::to_string(acks.acked));
    // If nothing was acknowledged, last_ns is still 0 and the span comes out negative, so the rate
    // is reported as 0.
    const double span = double(acks.last_ns - first_ns) / 1e9;
    out.rate = span > 0 ? double(acks.acked) / span : 0;
    out.ack_ms = acks.ack_ms;
  }
  {
    std::unique_lock lock(probe.mu);
    probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.updates >= count; });
    const double span = double(probe.last_ns - probe.first_ns) / 1e9;
    // The span runs from the first arrival to the last and covers one interval fewer than there
    // are updates: 100,000 updates over 2 seconds count as 99,999 / 2 per second.
    out.seen_rate = span > 0 ? double(probe.updates - 1) / span : 0;
    out.seen_ms = probe.latency_ms;
    for (auto& p : probe.problems) out.problems.push_back("raw: " + p);
  }
  if (sub != nullptr) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (probe_conn != nullptr) {
    natsConnection_Close(probe_conn);
    natsConnection_Destroy(probe_conn);
  }
  if (js != nullptr) jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
  // The server goes before its directory is removed, because its store and log lie in there.
  Stop(nats);
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return out;
}

struct Figures {
  double startup_ms = 0, idle_mib = 0;
  double flood_rate = 0, flood_cpu_us = 0, flood_peak_mib = 0;
  double paced_p50 = 0, paced_p99 = 0;
  double conc_ms = 0, conc_peak_mib = 0;
  std::vector<std::string> problems;
};

// One bridge from scratch: start-up, idle, then one scenario's turn.
class Run {
 public:
  // Order matters here: bus and configuration come first, then the stream and the subscription,
  // and the bridge last, so that nothing it publishes is missed. A failure does not throw on its
  // own account but leaves ready() false, which callers check before Turn.
  Run(const std::string& bin, const std::string& self, const fs::path& dir, bool keep, bool durable = false)
      : dir_(dir), keep_(keep) {
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "work");
    nats_port_ = FreePort();
    nats_ = StartNats(dir, nats_port_, durable);
    const std::string base = stub_.BaseURL();
    std::ofstream(dir / "cfg/config.json") << json{
        {"brain_url", base},
        {"nats_url", "nats://127.0.0.1:" + std::to_string(nats_port_)},
        {"issuer", base},
        {"client_id", "bench-client"},
        {"access_token", kToken},
        {"refresh_token", "bench-refresh-token"},
        {"expiry", "0001-01-01T00:00:00Z"},
        {"user_id", "u1"}}.dump(2);
    // The bridge refuses a session file that others may read.
    fs::permissions(dir / "cfg/config.json", fs::perms::owner_read | fs::perms::owner_write);
    // The bridge is told to start this very executable with --agent. The bridge_id here and the
    // user_id in the session file make up the u1.bench part of the subjects subscribed to and
    // published below.
    std::ofstream(dir / "cfg/mirn-acp.yaml") << "default_cwd: " << (dir / "work").string() << "\nprofiles:\n  bench:\n"
                                             << "    command: " << self << "\n    args: [--agent]\n"
                                             << "    bridge_id: bench\n"
                                             << (durable ? "    delivery: durable\n" : "");
    natsConnection_ConnectTo(&probe_conn_, ("nats://127.0.0.1:" + std::to_string(nats_port_)).c_str());
    if (durable && probe_conn_ && !AddStream(probe_conn_)) {
      natsConnection_Destroy(probe_conn_);
      // A null connection is how a missing stream is reported: ready() turns false and the
      // destructor has nothing to close.
      probe_conn_ = nullptr;
    }
    if (probe_conn_) {
      natsConnection_Subscribe(&sub_, probe_conn_, "mirn.acp.u1.bench.*.result", Probe::OnMsg, &probe_);
      natsSubscription_SetPendingLimits(sub_, -1, -1);
      natsConnection_Flush(probe_conn_);
    }
    auto spawned = std::chrono::steady_clock::now();
    bridge_ = Spawn({bin, "serve", "--config-dir", (dir / "cfg").string()}, (dir / "bridge.out").string());
    const fs::path log = dir / "cfg/logs/mirn-acp.log";
    // Rereads the log about once per millisecond for at least 10 seconds, so the start-up figure
    // is no finer than that step plus the reading time.
    for (int i = 0; i < 10000; ++i) {
      std::ifstream f(log);
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.find(R"("message":"mirn-acp ready")") != std::string::npos) {
        startup_ms_ = Seconds(std::chrono::steady_clock::now() - spawned) * 1e3;
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Run() {
    // The bridge stops first, while the bus and the stub are still up; the stub is a member and
    // outlives this body. Probe_ does too, so it remains valid while the subscription that points
    // to it is taken down.
    Stop(bridge_);
    if (sub_) {
      natsSubscription_Unsubscribe(sub_);
      natsSubscription_Destroy(sub_);
    }
    if (probe_conn_) {
      natsConnection_Close(probe_conn_);
      natsConnection_Destroy(probe_conn_);
    }
    Stop(nats_);
    std::error_code ec;
    if (!keep_) fs::remove_all(dir_, ec);
  }

  bool ready() const { return ready_ && probe_conn_ != nullptr; }
  double startup_ms() const { return startup_ms_; }
  double idle_mib() {
    // Half a second for start-up work to settle. Call this before Turn, or the figure is no longer
    // an idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return StatusKiB(bridge_, "VmRSS") / 1024;
  }

  // Sends K prompts at once and waits for their K results. Returns false on
  // a time-out.
  bool Turn(int conversations, const std::string& question, int64_t expected_updates) {
    // Writing 5 to clear_refs resets the kernel's peak RSS mark to the current size, so the VmHWM
    // read below is the peak of this turn and not of start-up.
    std::ofstream(("/proc/" + std::to_string(bridge_) + "/clear_refs")) << "5";
    cpu_before_ = CPUSeconds(bridge_);
    const auto threads_before = CPUSecondsByThread(bridge_);
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= conversations; ++i) {
      std::string body = json{{"message_id", "x"},
                              {"turn_id", Numbered("t", i)},
                              {"type", "prompt"},
                              {"payload", {{"question", question}}}}
                             .dump();
      natsConnection_PublishString(probe_conn_, Numbered("mirn.acp.u1.bench.c", i, ".input").c_str(), body.c_str());
    }
    natsConnection_Flush(probe_conn_);
    std::unique_lock lock(probe_.mu);
    // Counts results since the Run began, so a second Turn on the same Run would find the
    // condition already met. The lock is released while waiting and held from here to the return,
    // which freezes the counters for the comparison below.
    bool done = probe_.cv.wait_for(lock, std::chrono::seconds(60), [&] { return probe_.results >= conversations; });
    turn_ms_ = Seconds(std::chrono::steady_clock::now() - start) * 1e3;
    cpu_ = CPUSeconds(bridge_) - cpu_before_;
    thread_cpu_.clear();
    for (const auto& [name, sec] : CPUSecondsByThread(bridge_)) {
      auto was = threads_before.find(name);
      // Threads that appeared during the turn have no earlier reading and count from 0.
      thread_cpu_[name] = sec - (was == threads_before.end() ? 0 : was->second);
    }
    peak_mib_ = StatusKiB(bridge_, "VmHWM") / 1024;
    if (probe_.updates != expected_updates) {
      // The difference is signed: 100 expected and 102 received reads as -2, meaning surplus
      // updates.
      probe_.Problem("updates lost: " + std::to_string(expected_updates - probe_.updates));
    }
    return done;
  }

  // The subscription stays active after Turn, so callers take probe_.mu before reading these
  // figures.
  Probe probe_;
  double turn_ms_ = 0, cpu_ = 0, peak_mib_ = 0;
  std::map<std::string, double> thread_cpu_;  // of the last Turn, by thread name

 private:
  fs::path dir_;
  bool keep_;
  int nats_port_ = 0;
  pid_t nats_ = -1, bridge_ = -1;
  mirn::testsupport::StubServer stub_;  // issuer and backend
  natsConnection* probe_conn_ = nullptr;
  natsSubscription* sub_ = nullptr;
  bool ready_ = false;
  double startup_ms_ = 0, cpu_before_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper of the two middle values for an even count: 1, 2, 3, 4 gives 3. No samples
  // give 0, which is what the rows of a scenario left out by --only show.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Durable delivery against the raw JetStream publisher, interleaved.
int RunDurable(const std::string& bin, const std::string& self, const fs::path& root, int reps, bool keep) {
  constexpr int64_t kFlood = 100000;
  constexpr int64_t kPaced = 3000;
  std::vector<double> bridge_cpu_us, raw_cpu_us;
  std::vector<double> raw_rate, raw_seen_rate, raw_p50, raw_p99, raw_seen_p50, raw_seen_p99, bridge_rate, bridge_p50,
      bridge_p99;
  std::vector<std::string> problems;
  int run_no = 0;
  // Runs one prompt through a fresh bridge and files the flood or the latency figures, depending
  // on the flag.
  auto product = [&](const std::string& question, int64_t expected, bool flood) {
    Run r(bin, self, root / std::to_string(++run_no), keep, /*durable=*/true);
    if (!r.ready()) {
      problems.push_back("bridge did not start");
      return;
    }
    if (!r.Turn(1, question, expected)) problems.push_back(question + ": no result");
    // Declared after r, so the mutex is released before r's destructor takes the subscription
    // down. The other way round, a callback could be blocked on the lock during the teardown.
    std::lock_guard lock(r.probe_.mu);
    if (flood) {
      double span = double(r.probe_.last_ns - r.probe_.first_ns) / 1e9;
      bridge_rate.push_back(span > 0 ? double(r.probe_.updates - 1) / span : 0);
      bridge_cpu_us.push_back(r.cpu_ * 1e6 / double(kFlood));
    } else {
      bridge_p50.push_back(Percentile(r.probe_.latency_ms, 0.50));
      bridge_p99.push_back(Percentile(r.probe_.latency_ms, 0.99));
    }
    for (auto& p : r.probe_.problems) problems.push_back(question + ": " + p);
  };
  auto raw = [&](int64_t count, int64_t rate) {
    // Reads this process's own CPU time, as publisher and subscriber both run in it; nats-server
    // is a child and not part of the figure.
    const double cpu_before = CPUSeconds(::getpid());
    RawFigures f = RawJetStream(root / std::to_string(++run_no), count, 64, rate, keep);
    if (rate == 0) {
      raw_cpu_us.push_back((CPUSeconds(::getpid()) - cpu_before) * 1e6 / double(count));
      raw_rate.push_back(f.rate);
      raw_seen_rate.push_back(f.seen_rate);
    } else {
      raw_p50.push_back(Percentile(f.ack_ms, 0.50));
      raw_p99.push_back(Percentile(f.ack_ms, 0.99));
      raw_seen_p50.push_back(Percentile(f.seen_ms, 0.50));
      raw_seen_p99.push_back(Percentile(f.seen_ms, 0.99));
    }
    for (auto& p : f.problems) problems.push_back(p);
  };
  for (int rep = 0; rep < reps; ++rep) {
    // Who goes first alternates, so drift of the machine hits both alike.
    if (rep % 2 == 0) {
      raw(kFlood, 0);
      product("flood 100000 64", kFlood, true);
      raw(kPaced, 1000);
      product("flood 3000 64 1000", kPaced, false);
    } else {
      product("flood 100000 64", kFlood, true);
      raw(kFlood, 0);
      product("flood 3000 64 1000", kPaced, false);
      raw(kPaced, 1000);
    }
  }
  std::error_code ec;
  if (!keep) fs::remove_all(root, ec);
  // Both rates are taken at a subscriber and so compare like with like: raw 100,000 and bridge
  // 75,000 per second give a ratio of 0.75.
  const double rr = Median(raw_seen_rate), br = Median(bridge_rate);
  const double r99 = Median(raw_p99), b99 = Median(bridge_p99);
  std::printf("durable delivery vs raw JetStream publisher, medians of %d interleaved runs (%s)\n", reps, bin.c_str());
  std::printf("  %-46s %10s %10s %8s\n", "", "raw", "mirn-acp", "ratio");
  std::printf("  %-46s %10.0f %10.0f %7.2fx  (goal >= 0.70)\n", "flood 100k x 64 B: updates/s at a subscriber", rr, br,
              rr > 0 ? br / rr : 0);
  std::printf("  %-46s %10.0f\n", "flood: raw acknowledged/s", Median(raw_rate));
  std::printf("  %-46s %10.2f %10.2f\n", "flood: CPU per update (us)", Median(raw_cpu_us), Median(bridge_cpu_us));
  std::printf("  %-46s %10.2f %10.2f\n", "paced 1,000/s: p50 to a subscriber (ms)", Median(raw_seen_p50),
              Median(bridge_p50));
  std::printf("  %-46s %10.2f %10.2f\n", "paced 1,000/s: p99 to a subscriber (ms)", Median(raw_seen_p99), b99);
  std::printf("  %-46s %10.2f %10s\n", "paced 1,000/s: raw publish -> ack p50 (ms)", Median(raw_p50), "");
  std::printf("  %-46s %10.2f %10.2f %7.2fx  (goal <= 1.50)\n", "paced: bridge p99 vs raw publish -> ack p99", r99, b99,
              r99 > 0 ? b99 / r99 : 0);
  std::printf("  raw: from its publish; mirn-acp: from the agent's write of the chunk\n");
  std::printf("  CPU: raw = this process (publisher and its subscriber); mirn-acp = the bridge process\n");
  for (const auto& p : problems) std::printf("  PROBLEM: %s\n", p.c_str());
  // The exit status reflects the recorded problems; missing a printed goal does not change it.
  return problems.empty() ? 0 : 1;
}

int main(int argc, char** argv) {
  // Checked before the other options, because this is how the bridge starts the binary as its
  // agent.
  if (argc > 1 && std::string(argv[1]) == "--agent") return RunAgent();
  std::string bin = MIRN_ACP_BIN_PATH;
  int reps = 3;
  std::string only;  // one scenario: flood, paced or conc-256
  bool keep = false;
  bool durable = false;
  std::vector<std::string> args;
  // Takes out the flags that have no value, so that the next loop can walk the rest in pairs:
  // "--keep --reps 5" leaves "--reps" and "5".
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") {
      keep = true;
    } else if (std::string(argv[i]) == "--durable") {
      durable = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--bin") bin = args[i + 1];
    if (args[i] == "--only") only = args[i + 1];
    // Text that is not a number becomes 0 and is raised to 1, so at least one repetition runs.
    if (args[i] == "--reps") reps = std::max(1, std::atoi(args[i + 1].c_str()));
  }
  if (durable) {
    ::signal(SIGPIPE, SIG_IGN);
    // The pid in the name keeps benchmarks running at the same time out of each other's
    // directories.
    const fs::path droot = fs::temp_directory_path() / ("mirn-durable-bench-" + std::to_string(::getpid()));
    return RunDurable(bin, fs::canonical("/proc/self/exe").string(), droot, reps, keep);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path root = fs::temp_directory_path() / ("mirn-e2e-bench-" + std::to_string(::getpid()));
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<double> startup, idle, rate, cpu_us, flood_peak, p50, p99, conc_ms, conc_peak, conc_cpu_us;
  std::map<std::string, std::vector<double>> conc_thread_us;  // CPU per turn by thread name
  std::vector<std::string> problems;
  int run_no = 0;
  // Each scenario gets its own numbered directory, bus and bridge, so memory and counters of one
  // do not carry over into the next.
  auto fresh = [&] { return std::make_unique<Run>(bin, self, root / std::to_string(++run_no), keep); };
  for (int rep = 0; rep < reps; ++rep) {
    if (only.empty() || only == "flood") {
      auto r = fresh();
      if (!r->ready()) {
        std::cerr << "bridge did not start\n";
        // Returning runs the destructor of r, which stops the processes that did start.
        return 1;
      }
      startup.push_back(r->startup_ms());
      // Has to come before Turn, and is taken in the flood scenario alone.
      idle.push_back(r->idle_mib());
      if (!r->Turn(1, "flood 100000 64", 100000)) problems.push_back("flood: no result");
      std::lock_guard lock(r->probe_.mu);
      double span = double(r->probe_.last_ns - r->probe_.first_ns) / 1e9;
      rate.push_back(span > 0 ? double(r->probe_.updates - 1) / span : 0);
      cpu_us.push_back(r->cpu_ * 1e6 / 100000);
      flood_peak.push_back(r->peak_mib_);
      for (auto& p : r->probe_.problems) problems.push_back("flood: " + p);
    }
    if (only.empty() || only == "paced") {
      auto r = fresh();
      if (!r->ready()) {
        std::cerr << "bridge did not start\n";
        return 1;
      }
      startup.push_back(r->startup_ms());
      if (!r->Turn(1, "flood 3000 64 1000", 3000)) problems.push_back("paced: no result");
      std::lock_guard lock(r->probe_.mu);
      p50.push_back(Percentile(r->probe_.latency_ms, 0.50));
      p99.push_back(Percentile(r->probe_.latency_ms, 0.99));
      for (auto& p : r->probe_.problems) problems.push_back("paced: " + p);
    }
    if (only.empty() || only == "conc-256") {
      auto r = fresh();
      if (!r->ready()) {
        std::cerr << "bridge did not start\n";
        return 1;
      }
      startup.push_back(r->startup_ms());
      // 256 conversations with 100 chunks each make the 25,600 expected updates.
      if (!r->Turn(256, "flood 100 64", 25600)) problems.push_back("conc-256: not all results");
      conc_ms.push_back(r->turn_ms_);
      conc_peak.push_back(r->peak_mib_);
      conc_cpu_us.push_back(r->cpu_ * 1e6 / 256);
      // A thread name gets a value just from the repetitions in which it was seen, so its median
      // may rest on fewer samples than the total.
      for (const auto& [name, sec] : r->thread_cpu_) conc_thread_us[name].push_back(sec * 1e6 / 256);
      std::lock_guard lock(r->probe_.mu);
      for (auto& p : r->probe_.problems) problems.push_back("conc-256: " + p);
    }
  }
  std::error_code ec;
  if (!keep) fs::remove_all(root, ec);

  std::printf("mirn-acp end to end, medians of %d runs (%s)\n", reps, bin.c_str());
  std::printf("  %-44s %10.0f\n", "flood 100k x 64 B: updates/s", Median(rate));
  std::printf("  %-44s %10.2f\n", "flood: bridge CPU per update (us)", Median(cpu_us));
  std::printf("  %-44s %10.1f\n", "flood: peak RSS (MiB)", Median(flood_peak));
  std::printf("  %-44s %6.2f / %.2f\n", "paced 1,000 chunks/s: latency p50 / p99 (ms)", Median(p50), Median(p99));
  std::printf("  %-44s %10.0f\n", "256 conversations at once: total (ms)", Median(conc_ms));
  std::printf("  %-44s %10.1f\n", "256 conversations: peak RSS (MiB)", Median(conc_peak));
  if (!conc_cpu_us.empty()) {
    std::printf("  %-44s %10.0f\n", "256 conversations: bridge CPU per turn (us)", Median(conc_cpu_us));
    for (const auto& [name, us] : conc_thread_us) {
      // Leaves out threads whose median is below 1 microsecond per turn, to keep the list short.
      if (Median(us) >= 1) std::printf("    %-42s %10.0f\n", ("thread " + name).c_str(), Median(us));
    }
  }
  std::printf("  %-44s %10.1f\n", "start-up to ready line (ms)", Median(startup));
  std::printf("  %-44s %10.1f\n", "idle RSS (MiB)", Median(idle));
  for (const auto& p : problems) std::printf("  PROBLEM: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
