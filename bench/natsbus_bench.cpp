// Publish cost of natsbus::Bus::PublishCore against the bare NATS C client,
// and the latency a lone message sees with and without the client's
// send-at-once option. Starts its own nats-server on a loopback port.
//
//   natsbus_bench [messages]     (default 200000)
#include "bench/loopback.hpp"
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/context.hpp"
#include "common/natsbus/natsbus.hpp"

extern char** environ;

namespace {

using mirn::bench::Accepts;
using mirn::bench::FreePort;

using Clock = std::chrono::steady_clock;
using mirn::natsbus::Headers;

pid_t StartServer(int port) {
  const char* bin = access("/usr/sbin/nats-server", X_OK) == 0 ? "/usr/sbin/nats-server" : "nats-server";
  std::string p = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(bin), const_cast<char*>("-a"), const_cast<char*>("127.0.0.1"),
                             const_cast<char*>("-p"), p.data(), nullptr};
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
  natsOptions_SetReconnectBufSize(o, mirn::natsbus::kReconnectBufferBytes);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) {
    std::fprintf(stderr, "connect: %s\n", natsStatus_GetText(s));
    std::exit(1);
  }
  return nc;
}

const std::string kBody(300, 'x');
const std::string kToken = "Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlc2lnbmF0dXJl";

double Rate(size_t n, Clock::duration d) { return double(n) / std::chrono::duration<double>(d).count(); }

// The same message PublishCore sends, built with the C client directly.
Clock::duration DirectPublishes(natsConnection* nc, size_t n) {
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    natsMsg* m = nullptr;
    natsMsg_Create(&m, "bench.publish", nullptr, kBody.data(), int(kBody.size()));
    natsMsgHeader_Add(m, "Authorization", kToken.c_str());
    natsConnection_PublishMsg(nc, m);
    natsMsg_Destroy(m);
  }
  natsConnection_Flush(nc);
  return Clock::now() - start;
}

Clock::duration BusPublishes(mirn::natsbus::Bus& bus, size_t n) {
  const Headers headers = {{"Authorization", {kToken}}};
  const std::string subject = "bench.publish";
  mirn::base::Context ctx;
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (!bus.PublishCore(ctx, subject, kBody, &headers)) std::exit(1);
  }
  return Clock::now() - start;
}

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seen = 0;
};

void OnLatencyMsg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* s = static_cast<Signal*>(closure);
  natsMsg_Destroy(m);
  std::lock_guard lock(s->mu);
  ++s->seen;
  s->cv.notify_all();
}

// Median time from a lone publish to its arrival at another connection.
double LoneMessageMicros(const std::string& url, bool send_asap, int rounds) {
  natsConnection* pub = RawConnect(url, send_asap);
  natsConnection* sub_conn = RawConnect(url, true);
  Signal sig;
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, sub_conn, "bench.latency", OnLatencyMsg, &sig);
  natsConnection_Flush(sub_conn);
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    natsConnection_Publish(pub, "bench.latency", kBody.data(), int(kBody.size()));
    std::unique_lock lock(sig.mu);
    sig.cv.wait(lock, [&] { return sig.seen == uint64_t(i + 1); });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(sub_conn);
  natsConnection_Destroy(pub);
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 200000;
  int port = FreePort();
  pid_t server = StartServer(port);
  if (server < 0) return 1;
  std::string url = "nats://127.0.0.1:" + std::to_string(port);

  std::printf("lone message, publish to arrival (median of 2000):\n");
  std::printf("  send at once  : %8.1f us\n", LoneMessageMicros(url, true, 2000));
  std::printf("  flusher batch : %8.1f us\n", LoneMessageMicros(url, false, 2000));

  for (bool asap : {false, true}) {
    natsConnection* nc = RawConnect(url, asap);
    DirectPublishes(nc, n / 10);  // warm-up
    auto d = DirectPublishes(nc, n);
    std::printf("C client, 300 B + Authorization, send at once=%d: %10.0f msgs/s\n", int(asap), Rate(n, d));
    natsConnection_Destroy(nc);
  }

  mirn::natsbus::Config cfg;
  cfg.URL = url;
  cfg.Name = "bench";
  auto bus = mirn::natsbus::Connect(cfg);
  if (!bus) {
    std::fprintf(stderr, "%s\n", bus.error().message().c_str());
    return 1;
  }
  natsConnection* direct = RawConnect(url, true);
  BusPublishes(**bus, n / 10);
  DirectPublishes(direct, n / 10);
  // Interleave the two so both see the same machine load, and take each
  // one's best round: the machine is shared, and noise only adds time.
  constexpr int kRounds = 9;
  Clock::duration bus_best = Clock::duration::max(), direct_best = Clock::duration::max();
  for (int round = 0; round < kRounds; ++round) {
    bus_best = std::min(bus_best, BusPublishes(**bus, n));
    direct_best = std::min(direct_best, DirectPublishes(direct, n));
  }
  double bus_rate = Rate(n, bus_best), direct_rate = Rate(n, direct_best);
  std::printf("PublishCore (send at once), best of %d : %10.0f msgs/s, %.2f us each\n", kRounds, bus_rate,
              1e6 / bus_rate);
  std::printf("C client, same options, best of %d     : %10.0f msgs/s, %.2f us each\n", kRounds, direct_rate,
              1e6 / direct_rate);
  std::printf("our layer's share of publish cost      : %9.1f %%\n", 100.0 * (1.0 - bus_rate / direct_rate));
  (*bus)->Close();
  natsConnection_Destroy(direct);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
