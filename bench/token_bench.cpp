// Cost of one GetToken call of the file-backed token source on its hot path:
// a valid token and an unchanged session file (the case of every published
// bus message). Prints calls/s and ns/call, single-threaded and with
// several threads sharing the source.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/usersession/tokensource.hpp"

using namespace mirn;
using Clock = std::chrono::steady_clock;

namespace {

double Run(usersession::FileTokenSource& ts, int threads, std::chrono::milliseconds span, long& calls_out) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto tok = ts.GetToken();
        if (!tok || tok->AccessToken.empty()) std::abort();
        ++n;
      }
      calls += n;
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  calls_out = calls.load();
  return secs;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/mirn-token-bench-XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  const std::string path = dir + "/config.json";

  usersession::Config cfg;
  cfg.BrainURL = "http://brain.local:8080";
  cfg.NATSURL = "nats://127.0.0.1:4222";
  cfg.Issuer = "http://127.0.0.1:1";
  cfg.ClientID = "mirn-cli";
  cfg.AccessToken = std::string(900, 'a');  // about the size of a JWT
  cfg.RefreshToken = std::string(400, 'r');
  cfg.Expiry = base::Timestamp::Now().Add(std::chrono::hours(1));
  cfg.UserID = "user-1";
  if (!usersession::SaveTo(path, cfg)) return 1;
  // Let the file's timestamps age past the slack so its identity is trusted.
  std::this_thread::sleep_for(usersession::kFileTimestampSlack + std::chrono::milliseconds(200));

  auto ts =
      usersession::NewFileTokenSource(base::Context::Background(), path, std::make_shared<usersession::Config>(cfg),
                                      {"http://127.0.0.1:1/authorize", "http://127.0.0.1:1/token"});
  long warm = 0;
  Run(*ts, 1, std::chrono::milliseconds(200), warm);

  for (int threads : {1, 4}) {
    long calls = 0;
    double secs = Run(*ts, threads, std::chrono::milliseconds(1500), calls);
    std::printf("token_bench threads=%d calls=%ld calls/s=%.0f ns/call=%.0f\n", threads, calls, calls / secs,
                secs * 1e9 / double(calls));
  }
  // The floor: the one stat(2) each call makes to see whether the file changed.
  struct stat st {};
  const int n = 200000;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) stat(path.c_str(), &st);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  std::printf("token_bench stat(2) alone ns/call=%.0f\n", ns);
  unlink(path.c_str());
  rmdir(dir.c_str());
  return 0;
}
