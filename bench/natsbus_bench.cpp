// Publish cost of natsbus::Bus::PublishCore with the Authorization header,
// beside the bare NATS C client sending the same message, and the latency a
// lone message sees. Starts its own nats-server on a loopback port.
//
//   natsbus_bench [messages] [map|one|c]   (default 200000, all three ways)
//
// With a way named, only that way is run (no latency part), so that
// `perf stat` can count what one way costs.
//
// Figures per message: wall time of the publishing loop and of the whole
// round (until a marker published last has reached a subscriber), the CPU
// time of the whole process over the round (publisher, writer and reader
// threads), and heap allocations made by the process during the loop.
#include <fcntl.h>
#include <nats/nats.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.hpp"
#include "common/base/context.hpp"
#include "common/natsbus/natsbus.hpp"

extern char** environ;

// Every heap allocation of the process, counted: malloc, calloc and realloc
// are interposed (C++ allocations and the C client's both go through them).
static std::atomic<uint64_t> g_allocations{0};
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

using mirn::bench::Accepts;
using mirn::bench::FreePort;
using Clock = std::chrono::steady_clock;
using mirn::natsbus::Headers;

const std::string kBody(300, 'x');
const std::string kToken = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlc2lnbmF0dXJl";
const std::string kSubject = "bench.publish";
constexpr const char* kMarker = "bench.marker";

pid_t StartServer(int port) {
  const char* bin = access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
  std::string p = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(bin),
                             const_cast<char*>("-a"),
                             const_cast<char*>("127.0.0.1"),
                             const_cast<char*>("-p"),
                             p.data(),
                             nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, bin, &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

natsConnection* RawConnect(const std::string& url, bool send_asap) {
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetSendAsap(o, send_asap);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) {
    std::fprintf(stderr, "connect: %s\n", natsStatus_GetText(s));
    std::exit(1);
  }
  return nc;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Counts the messages a C-client subscription has received.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;

  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* a = static_cast<Arrivals*>(closure);
    natsMsg_Destroy(m);
    std::lock_guard lock(a->mu);
    ++a->seen;
    a->cv.notify_all();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen >= n; })) {
      std::fprintf(stderr, "a message did not arrive\n");
      std::exit(1);
    }
  }
};

struct Round {
  double loop_us = 0, round_us = 0, cpu_us = 0, allocs = 0;
};

enum class Way { BusHeaderMap, BusOneHeader, CClient };

// Publishes n messages one way, then a marker, and waits for the marker.
Round Run(Way way, mirn::natsbus::Bus& bus, natsConnection* direct, Arrivals& marks, size_t n) {
  const Headers headers = {{"Authorization", {kToken}}};
  mirn::base::Context ctx;
  const uint64_t marks_before = marks.seen;
  const double cpu0 = ProcessCPUSeconds();
  const uint64_t allocs0 = g_allocations.load();
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    bool ok = true;
    switch (way) {
      case Way::BusHeaderMap: ok = bool(bus.PublishCore(ctx, kSubject, kBody, &headers)); break;
      case Way::BusOneHeader: ok = bool(bus.PublishCore(ctx, kSubject, kBody, "Authorization", kToken)); break;
      case Way::CClient: {
        natsMsg* m = nullptr;
        natsMsg_Create(&m, kSubject.c_str(), nullptr, kBody.data(), int(kBody.size()));
        natsMsgHeader_Add(m, "Authorization", kToken.c_str());
        ok = natsConnection_PublishMsg(direct, m) == NATS_OK;
        natsMsg_Destroy(m);
        break;
      }
    }
    if (!ok) std::exit(1);
  }
  const auto loop_end = Clock::now();
  const uint64_t allocs = g_allocations.load() - allocs0;
  if (way == Way::CClient) {
    natsConnection_PublishString(direct, kMarker, "m");
    natsConnection_Flush(direct);
  } else {
    (void)bus.PublishCore(ctx, kMarker, "m", nullptr);  // a lost marker shows in the wait below
    bus.FlushSoon();
  }
  marks.WaitFor(marks_before + 1);
  const auto end = Clock::now();
  Round r;
  r.loop_us = std::chrono::duration<double, std::micro>(loop_end - start).count() / double(n);
  r.round_us = std::chrono::duration<double, std::micro>(end - start).count() / double(n);
  r.cpu_us = (ProcessCPUSeconds() - cpu0) * 1e6 / double(n);
  r.allocs = double(allocs) / double(n);
  return r;
}

// Median time from a lone publish to its arrival at another connection.
double LoneMessageMicros(mirn::natsbus::Bus& bus, Arrivals& arrivals, bool flush_soon, int rounds) {
  std::vector<double> micros;
  mirn::base::Context ctx;
  for (int i = 0; i < rounds; ++i) {
    const uint64_t before = arrivals.seen;
    auto start = Clock::now();
    (void)bus.PublishCore(ctx, "bench.latency", kBody, "Authorization", kToken);  // loss shows in the wait
    if (flush_soon) bus.FlushSoon();
    arrivals.WaitFor(before + 1);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

void Print(const char* what, const Round& r) {
  std::printf("  %-34s loop %6.3f us  round %6.3f us  cpu %6.3f us  allocs %5.2f  (%8.0f msgs/s)\n", what, r.loop_us,
              r.round_us, r.cpu_us, r.allocs, 1e6 / r.round_us);
}

// Every way in interleaved rounds, so that all see the same machine load;
// the best of each, since the machine is shared and noise only adds time.
void RunAll(mirn::natsbus::Bus& bus, natsConnection* direct, Arrivals& marks, size_t n) {
  // Warm-up: buffers reach their steady size.
  for (Way w : {Way::BusHeaderMap, Way::BusOneHeader, Way::CClient}) Run(w, bus, direct, marks, n / 10);
  constexpr int kRounds = 7;
  Round best[3];
  for (Round& b : best) b.round_us = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    for (int w = 0; w < 3; ++w) {
      Round r = Run(Way(w), bus, direct, marks, n);
      if (r.round_us < best[w].round_us) best[w] = r;
    }
  }
  std::printf("%zu publishes of 300 B + Authorization, best of %d rounds, per message:\n", n, kRounds);
  Print("PublishCore, header map", best[0]);
  Print("PublishCore, one header", best[1]);
  Print("C client (natsMsg + header)", best[2]);
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 200000;
  const std::string only = argc > 2 ? argv[2] : "";
  int port = FreePort();
  pid_t server = StartServer(port);
  if (server < 0) return 1;
  std::string url = "nats://127.0.0.1:" + std::to_string(port);

  mirn::natsbus::Config cfg;
  cfg.URL = url;
  cfg.Name = "bench";
  auto bus = mirn::natsbus::Connect(cfg);
  if (!bus) {
    std::fprintf(stderr, "%s\n", bus.error().message().c_str());
    return 1;
  }
  natsConnection* direct = RawConnect(url, false);  // the C client's default batching
  natsConnection* watcher = RawConnect(url, true);
  Arrivals marks, lone;
  natsSubscription* marks_sub = nullptr;
  natsSubscription* lone_sub = nullptr;
  natsConnection_Subscribe(&marks_sub, watcher, kMarker, Arrivals::OnMsg, &marks);
  natsConnection_Subscribe(&lone_sub, watcher, "bench.latency", Arrivals::OnMsg, &lone);
  natsConnection_Flush(watcher);

  if (!only.empty()) {
    const Way way = only == "map" ? Way::BusHeaderMap : only == "one" ? Way::BusOneHeader : Way::CClient;
    Print(only.c_str(), Run(way, **bus, direct, marks, n));
  } else {
    std::printf("lone message with the header, publish to arrival (median of 2000):\n");
    std::printf("  with FlushSoon    : %8.1f us\n", LoneMessageMicros(**bus, lone, true, 2000));
    std::printf("  without FlushSoon : %8.1f us\n", LoneMessageMicros(**bus, lone, false, 2000));
    RunAll(**bus, direct, marks, n);
  }

  (*bus)->Close();
  natsSubscription_Destroy(marks_sub);
  natsSubscription_Destroy(lone_sub);
  natsConnection_Destroy(watcher);
  natsConnection_Destroy(direct);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
