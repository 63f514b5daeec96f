// Throughput of the agent connection's hot path: agent_message_chunk lines
// written into a real pipe, read, parsed, translated and handed to a turn
// sink that only counts them. Prints chunks per second and the cost of one
// chunk.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/agent/client.hpp"
#include "internal/agent/jsonrpc.hpp"

using namespace mirn;

namespace {

class CountingSink : public agent::TurnSink {
 public:
  void Chunk(std::string_view) override { count.fetch_add(1, std::memory_order_release); }
  void Update(const acp::UpdatePayload&) override {}
  base::Status PermissionQuestion(const acp::PermissionRequestPayload&) override { return {}; }
  std::atomic<int64_t> count{0};
};

// CPU time of the whole process (reader, writer and all), in seconds.
double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void Run(const char* name, const std::string& line, int64_t chunks) {
  std::string block;
  for (int i = 0; i < 256; ++i) block += line;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  auto sink = std::make_shared<CountingSink>();
  agent::client cl(nullptr);
  if (cl.beginTurn("sess-1", "turn-1", sink) != agent::client::Begin::kBegun) return;
  auto conn = std::make_unique<agent::Connection>(out[1], in[0], -1, &cl);
  conn->Start();

  auto start = std::chrono::steady_clock::now();
  double cpu_start = CPUSeconds();
  std::thread writer([&] {
    for (int64_t sent = 0; sent < chunks; sent += 256) {
      std::string_view rest = block;
      while (!rest.empty()) {
        ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(size_t(n));
      }
    }
  });
  writer.join();
  while (sink->count.load(std::memory_order_acquire) < chunks) std::this_thread::yield();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = CPUSeconds() - cpu_start;
  ::close(in[1]);
  conn.reset();
  ::close(out[0]);
  cl.endTurn("sess-1");
  const std::string answer = sink->TakeAnswer();
  std::printf(
      "%-32s %9.0f chunks/s wall  %7.1f ns/chunk wall  %7.1f ns/chunk CPU (reader+writer)  (%lld chunks of %zu "
      "bytes, answer %zu bytes)\n",
      name, double(chunks) / secs, secs * 1e9 / double(chunks), cpu * 1e9 / double(chunks),
      static_cast<long long>(chunks), line.size(), answer.size());
}

}  // namespace

int main() {
  const int64_t chunks = 2'000'000;
  const std::string fast =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, this is one streamed token of the answer "}}}})"
      "\n";
  // An extra member sends the same chunk through the general JSON parser.
  const std::string general =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, this is one streamed token of the answer "},"_meta":null}}})"
      "\n";
  Run("message chunks (fast path)", fast, chunks);
  Run("message chunks (general parser)", general, chunks / 4);
  return 0;
}
