// Micro-benchmarks of the pieces every streamed update goes through:
// agent line → update payload, envelope encoding, ULID, the bearer token with
// an unchanged session file, and PublishCore with the bearer header (against
// a nats-server it starts on a loopback port; skipped when there is none).
//
//   hotpath_bench [--benchmark_filter=...]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/loopback.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/acp/types.hpp"
#include "common/ids/ids.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/usersession/config.hpp"
#include "common/usersession/tokensource.hpp"
#include "internal/agent/bound.hpp"
#include "internal/agent/chunk_line.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/translate.hpp"

extern char** environ;

using namespace mirn;

namespace {

using mirn::bench::Accepts;
using mirn::bench::FreePort;

const std::string kChunkLine =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"flood-1","update":)"
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"~t1765698000000000000~s0000000042~xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}}}})";

void BM_ChunkLineToPayload(benchmark::State& state) {
  std::string session, text, key;
  acp::UpdatePayload update;
  for (auto _ : state) {
    if (!agent::ParseMessageChunkLine(kChunkLine, session, text, key)) state.SkipWithError("line not read");
    update.Kind.assign(acp::KindMessageChunk);
    update.Text.assign(text);
    benchmark::DoNotOptimize(update.Text.data());
  }
}
BENCHMARK(BM_ChunkLineToPayload);

void BM_UpdateEnvelope(benchmark::State& state) {
  acp::AnyPayload payload =
      acp::UpdatePayload{.Kind = std::string(acp::KindMessageChunk), .Text = std::string(64, 'x')};
  const std::string id = ids::New();
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)acp::AppendEnvelope(out, id, "t1", "", acp::TypeUpdate, payload, "");  // fixed valid payload
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_UpdateEnvelope);

// A status-less tool_call_update as Claude Code sends it (its real title,
// the path and the diff), translated for protocol 1 (dropped) and 2.
const nlohmann::json kToolDetails = nlohmann::json::parse(
    R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"toolu_01","title":"Write hello.txt",)"
    R"("kind":"edit","rawInput":{"file_path":"/w/hello.txt","content":"hello\n"},)"
    R"("content":[{"type":"diff","path":"/w/hello.txt","oldText":null,"newText":"hello\n"}],)"
    R"("locations":[{"path":"/w/hello.txt"}],"_meta":{"claudeCode":{"toolName":"Write"}}}})");

void BM_TranslateToolUpdate(benchmark::State& state) {
  const agent::UpdateContext ctx{.extended = state.range(0) == 2};
  for (auto _ : state) {
    auto updates = agent::TranslateUpdate(kToolDetails, ctx);
    benchmark::DoNotOptimize(updates);
  }
  state.SetLabel(state.range(0) == 2 ? "protocol 2" : "protocol 1");
}
BENCHMARK(BM_TranslateToolUpdate)->Arg(1)->Arg(2);

// A tool's 4 MiB output cut to fit a 1 MiB message.
void BM_BoundToolOutput(benchmark::State& state) {
  acp::UpdatePayload big{.Kind = "tool_end", .ToolCallID = "t1", .Status = "completed"};
  big.Content.push_back({.Type = "text", .Text = std::string(size_t(4) << 20, 'o')});
  for (auto _ : state) {
    acp::UpdatePayload u = big;
    if (!agent::BoundUpdate(u, size_t(1) << 20)) state.SkipWithError("did not fit");
    benchmark::DoNotOptimize(u.Content[0].Text.data());
  }
}
BENCHMARK(BM_BoundToolOutput)->Unit(benchmark::kMillisecond);

void BM_ULID(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    ids::AppendNew(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ULID)->Threads(1)->Threads(2);

void BM_TokenUnchangedFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("mirn-hotpath-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.json").string();
  {
    std::ofstream f(path);
    f << R"({"access_token":"bench-access-token-0123456789abcdef","refresh_token":"r",)"
      << R"("expiry":"0001-01-01T00:00:00Z","user_id":"u1"})";
  }
  // Let the file age: time stamps too close to a read are not trusted.
  std::this_thread::sleep_for(usersession::kFileTimestampSlack + std::chrono::milliseconds(100));
  auto cfg = usersession::Load(dir.string());
  if (!cfg) {
    state.SkipWithError("session file not read");
    return;
  }
  auto ts = usersession::NewFileTokenSource(base::Context::Background(), path,
                                            std::make_shared<usersession::Config>(*cfg), {});
  for (auto _ : state) {
    auto tok = ts->GetToken();
    if (!tok) state.SkipWithError("no token");
    benchmark::DoNotOptimize(tok->AccessToken.data());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TokenUnchangedFile);

// ---- PublishCore against a local nats-server

void BM_PublishCore(benchmark::State& state) {
  int port = FreePort();
  std::string port_text = std::to_string(port);
  const char* argv[] = {"nats-server", "-a", "127.0.0.1", "-p", port_text.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawnp(&pid, "nats-server", &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    state.SkipWithError("nats-server not found");
    return;
  }
  for (int i = 0; i < 500 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto bus = natsbus::Connect({.URL = "nats://127.0.0.1:" + port_text, .Name = "bench", .Credentials = ""});
  if (!bus) {
    state.SkipWithError("no bus");
  } else {
    natsbus::Headers headers{{"Authorization", {"Bearer bench-access-token-0123456789abcdef"}}};
    const std::string subject = "mirn.acp.u1.bench.c1.result";
    std::string data;
    // A fixed valid payload: encoding it cannot fail.
    (void)acp::AppendEnvelope(data, ids::New(), "t1", "", acp::TypeUpdate,
                              acp::UpdatePayload{.Kind = "message_chunk", .Text = std::string(64, 'x')}, "");
    base::Context ctx = base::Context::Background();
    for (auto _ : state) {
      if (!(*bus)->PublishCore(ctx, subject, data, state.range(0) ? &headers : nullptr)) {
        state.SkipWithError("publish failed");
      }
    }
    (*bus)->Close();
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}
// The process's CPU: the client's own threads (flusher, collector) count.
// Argument: with (1) or without (0) the bearer header.
BENCHMARK(BM_PublishCore)->Arg(1)->Arg(0)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  logging::Setup("error", STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
