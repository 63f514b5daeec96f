#include "cmd/mirn-acp/serve.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cmd/mirn-acp/bridge/bridge.hpp"
#include "cmd/mirn-acp/conversations.hpp"
#include "cmd/mirn-acp/sdnotify.hpp"
#include "cmd/mirn-acp/session.hpp"
#include "cmd/mirn-acp/signals.hpp"
#include "cmd/mirn-acp/timing.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/ids/ids.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/subjects.hpp"
#include "internal/instancelock/lock.hpp"

namespace mirn::cmd {

namespace {

// Steps registered during start-up, run last-registered-first on every way out.
class ShutdownSequence {
 public:
  ~ShutdownSequence() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Then(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

base::Error SubscribeError(const std::string& subject, const base::Error& err) {
  return base::Error::WithCause("subscribe " + base::Quote(subject) + ": " + err.message(), err);
}

}  // namespace

acp::BridgeInfo bridgeInfo(const config::Config& cfg) {
  acp::BridgeInfo info;
  info.BridgeID = cfg.BridgeID;
  info.Profile = cfg.Profile;
  info.Host = base::HostName();
  info.DefaultCwd = cfg.DefaultCwd;
  info.Agent = cfg.Agent.Command;
  return info;
}

namespace {

// How long shutdown lets running turns end through the agent's own answer
// to their cancel, and then joins their threads.
constexpr std::chrono::milliseconds kTurnsCancelGrace{2000};
constexpr std::chrono::milliseconds kTurnsJoinLimit{1000};

// The error that ended serving from inside (the bus client gave up), if any.
class Fault {
 public:
  void Set(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = err;
  }
  std::optional<base::Error> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// Waits for the shutdown context. The loop vouches for the bridge to the
// service manager's watchdog: it pings only while the bus is up, or has been
// down for less than one watchdog interval.
void serveUntilDone(const base::Context& ctx, ServiceNotifier& notifier, const natsbus::Bus& bus) {
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(notifier.watchdogInterval());
  const auto period = interval.count() > 0 ? interval / 2 : std::chrono::milliseconds(3600 * 1000);
  do {
    if (interval.count() > 0 && (bus.Connected() || bus.DownFor() < interval)) notifier.Watchdog();
  } while (base::Sleep(ctx, period));
}

// How long the durable publisher may take at exit to have its last
// envelopes acknowledged.
constexpr std::chrono::milliseconds kDurableDrain{5000};
constexpr std::chrono::milliseconds kStreamLookupWait{5000};

// A stream that captures the ping or discover subject stores every request
// and answers it with its acknowledgement, which a client may take for a
// bridge's answer: said once at start, at warn level.
void warnIfStreamsCaptureRequests(mirnSession& mirn, const config::Config& cfg) {
  const std::vector<std::string> requests = {natsbus::PingSubject(mirn.userID, cfg.BridgeID),
                                             natsbus::DiscoverSubject(mirn.userID)};
  auto capturing = natsbus::StreamsCapturing(*mirn.bus, requests, kStreamLookupWait);
  if (!capturing || capturing->empty()) return;
  std::string names;
  for (const auto& n : *capturing) names += (names.empty() ? "" : ", ") + n;
  logging::L().Warn(
      "a JetStream stream captures the bridge's ping or discover subject: it answers those requests with its "
      "acknowledgement; give the stream the input and result subjects only (see docs/DURABLE.md)",
      {logging::Str("streams", names), logging::Str("ping", requests[0]), logging::Str("discover", requests[1])});
}

// Finds the stream for the bridge's subjects and sets the bridge up for
// durable delivery. Each step is bounded; a stop (`ctx`) ends it between them.
base::Result<natsbus::StreamFound> startDurable(const base::Context& ctx, const config::Config& cfg,
                                                const std::shared_ptr<mirnSession>& mirn, bridge& b) {
  auto stream =
      natsbus::FindStream(*mirn->bus, natsbus::DurableSubjects(mirn->userID, cfg.BridgeID), kStreamLookupWait);
  if (!stream) return base::Fail(base::Wrap(stream.error(), "durable delivery"));
  if (auto stopped = ctx.Err()) return base::Fail(*stopped);
  // Ended turns are remembered as long as their prompts could still run,
  // should the server deliver one again.
  auto journal = TurnJournal::Open(JournalPath(cfg.ConfigDir, cfg.Profile),
                                   std::chrono::ceil<std::chrono::seconds>(cfg.MaxPromptAge));
  if (!journal) return base::Fail(journal.error());
  if (const JournalExpiry& expired = (*journal)->Expired(); expired.turns > 0) {
    logging::L().Warn(
        "turn journal holds more unfinished turns than a start answers; the oldest expire unanswered",
        {logging::Int("expired", int64_t(expired.turns)),
         logging::Int("answered", int64_t((*journal)->Unfinished().size())),
         logging::Int(
             "newest_expired_prompt_unix",
             std::chrono::duration_cast<std::chrono::seconds>(expired.newestPrompt.time_since_epoch()).count())});
  }
  if (auto stopped = ctx.Err()) return base::Fail(*stopped);
  warnIfStreamsCaptureRequests(*mirn, cfg);
  auto publisher = natsbus::DurablePublisher::Start(mirn->bus);
  if (!publisher) return base::Fail(base::Wrap(publisher.error(), "durable delivery"));
  b.useDurable(std::move(*publisher), std::move(*journal));
  logging::L().Info("durable delivery",
                    {logging::Str("stream", stream->Name), logging::Int("replicas", stream->Replicas)});
  return *stream;
}

}  // namespace

base::Status runServe(const std::string& config_dir, const std::string& profile) {
  // The service manager's notify socket, taken out of the environment before
  // any thread starts (the agent child must not inherit it).
  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  const Timing timing = Timing::FromEnvironment();

  // 1. The bridge configuration.
  auto loaded = config::Load(config_dir, profile);
  if (!loaded) return base::Fail(loaded.error());
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));

  // Declared before the shutdown sequence, so they outlive its steps.
  std::optional<instancelock::Lock> lock;
  std::unique_ptr<ShutdownSignals> signals;
  std::thread supervisor;
  Fault fault;
  ShutdownSequence at_exit;

  // 2. One bridge per configuration directory and profile.
  auto acquired = instancelock::Acquire(cfg->ConfigDir, cfg->Profile);
  if (!acquired) return base::Fail(acquired.error());
  lock.emplace(std::move(*acquired));
  at_exit.Then([&lock] { lock->Release(); });

  // 3. The shutdown context: the first SIGINT, SIGTERM or SIGHUP, or a bus
  // connection the client gave up on.
  auto started = ShutdownSignals::Start(base::Context::Background());
  if (!started) return base::Fail(started.error());
  signals = std::move(*started);
  at_exit.Then([&signals] { signals->Stop(); });
  const base::Context ctx = signals->Context();
  // A start-up step that fails once a stop was asked for (a signal, not a
  // lost bus) failed of that stop: serve ends as a stop while serving ends
  // it, with "shutting down" and success.
  auto start_failed = [&](const base::Error& err) -> base::Status {
    if (!ctx.Done() || fault.Get()) return base::Fail(err);
    notifier.Stopping();
    logging::L().Info("shutting down");
    return {};
  };

  // 4. The bus client name.
  const std::string client_name = "mirn-acp-" + ids::New().substr(0, 8);

  // 5. The user's session: tokens, bus, backend. A bus connection the
  // client closes for good ends serving with an error: a bridge that cannot
  // hear prompts any more exits, and its service manager starts it again.
  auto session = openSession(ctx, config_dir, client_name, cfg->NATSCredentials, [&fault, ctx](const base::Error& err) {
    fault.Set(err);
    ctx.Cancel();
  });
  if (!session) return start_failed(session.error());
  std::shared_ptr<mirnSession> mirn = *session;
  at_exit.Then([mirn] { mirn->bus->Close(); });
  // A stop during start-up also ends a token refresh that start-up waits
  // for (the first-conversation check): a hanging identity provider does
  // not hold it back. Once serving, a stop leaves the token source alone:
  // the results turns publish while the bridge shuts down may need it.
  std::optional<std::stop_callback<std::function<void()>>> stop_refresh;
  stop_refresh.emplace(ctx.Token(), [tokens = mirn->tokens] { tokens->Close(); });

  // 6. The bridge.
  auto b = std::make_shared<bridge>(mirn, cfg, timing);

  // 6a. Durable delivery: the platform's stream, the publisher that keeps
  // every envelope until the stream has it, and the journal of turns.
  std::optional<natsbus::StreamFound> stream;
  if (cfg->Delivery == config::DeliveryMode::Durable) {
    auto durable = startDurable(ctx, *cfg, mirn, *b);
    if (!durable) return start_failed(durable.error());
    stream = *durable;
    // Before the bus closes: what turns published still reaches the stream.
    at_exit.Then([b] { b->closeDurable(base::Clock::now() + kDurableDrain); });
  }

  // 7. The agent.
  auto conn = agent::Dial(ctx, b->agentConfig(), b->observer(), b->sessions());
  if (!conn) return start_failed(base::Wrap(conn.error(), "connect agent"));

  // 8. The current connection; whichever is current at exit is closed.
  b->setConn(*conn);
  at_exit.Then([b] {
    if (auto current = b->currentConn()) current->Close();
  });
  // Turns still running on a way out end before the agent does.
  at_exit.Then([b] { b->CutTurns(); });

  // 9. Supervision: redial the agent whenever it ends. Its own context ends
  // with the shutdown context, or first on the way out.
  const base::Context supervision = base::Context::WithCancel(ctx);
  supervisor = std::thread([b, supervision] {
    base::NameThisThread("supervisor");
    b->supervise(supervision);
  });
  at_exit.Then([&supervisor, supervision] {
    supervision.Cancel();
    if (supervisor.joinable()) supervisor.join();
  });

  // 10. Prompts, cancels and permission answers of every conversation,
  // applied on the bus's delivery thread in the order they arrive; with
  // durable delivery, read from the bridge's durable consumer instead,
  // after the turns a stop interrupted got their results.
  const std::string input_subject = natsbus::InputSubject(mirn->userID, cfg->BridgeID);
  std::function<void()> stop_input;
  if (stream) {
    b->endInterruptedTurns(ctx);
    const std::string durable_name = natsbus::DurableConsumerName(mirn->userID, cfg->BridgeID);
    natsbus::DurableInputConfig input{stream->Name, input_subject, durable_name,
                                      natsbus::DurableSubjects(mirn->userID, cfg->BridgeID)};
    auto reader = natsbus::DurableInput::Start(
        mirn->bus, std::move(input),
        [b](const natsbus::Message& m, const natsbus::Delivery& d) { return b->handleDurable(m, d); });
    if (!reader) return start_failed(SubscribeError(input_subject, reader.error()));
    std::shared_ptr<natsbus::DurableInput> in = std::move(*reader);
    stop_input = [in] { in->Stop(); };
  } else {
    auto input = mirn->bus->SubscribeCore(ctx, input_subject, [b](const base::Context&, const natsbus::Message& m) {
      b->handle(m);
      return base::Status{};
    });
    if (!input) return start_failed(SubscribeError(input_subject, input.error()));
    // At exit the bus is closing anyway: an unsubscribe that fails loses nothing.
    stop_input = [sub = *input] { (void)sub->Close(); };
  }
  at_exit.Then(stop_input);

  // 11. Liveness pings: the profile name, raw.
  const std::string ping_subject = natsbus::PingSubject(mirn->userID, cfg->BridgeID);
  auto ping = mirn->bus->SubscribeCoreReply(
      ctx, ping_subject,
      [cfg](const base::Context&, const natsbus::Message&) -> base::Result<std::string> { return cfg->Profile; });
  if (!ping) return start_failed(SubscribeError(ping_subject, ping.error()));
  at_exit.Then([sub = *ping] { (void)sub->Close(); });  // as for the input subject

  // 12. Discovery: every bridge of the user answers with its BridgeInfo.
  const std::string discover_subject = natsbus::DiscoverSubject(mirn->userID);
  auto discover = mirn->bus->SubscribeCoreReply(
      ctx, discover_subject, [b, cfg](const base::Context&, const natsbus::Message& m) -> base::Result<std::string> {
        return b->discoverAnswer(bridgeInfo(*cfg), m.Data);
      });
  if (!discover) return start_failed(SubscribeError(discover_subject, discover.error()));
  at_exit.Then([sub = *discover] { (void)sub->Close(); });  // as for the input subject

  // 13. The bridge's first conversation, when it has none.
  if (!ctx.Done()) ensureConversation(ctx, *mirn->api, *cfg);
  stop_refresh.reset();

  // 14. Ready, unless a stop came during start-up.
  if (!ctx.Done()) {
    logging::L().Info("mirn-acp ready",
                      {logging::Str("user_id", mirn->userID), logging::Str("profile", cfg->Profile),
                       logging::Str("acp_bridge", cfg->BridgeID), logging::Str("agent", cfg->Agent.Command),
                       logging::Str("default_cwd", cfg->DefaultCwd), logging::Str("subject", input_subject)});
    notifier.Ready();
  }

  // 15. Serve until the first signal.
  serveUntilDone(ctx, notifier, *mirn->bus);

  // 16. Shut down in stages, each bounded: no more input; every turn asked
  // to stop, with time to publish the agent's answer; the rest cut; the
  // agent ended; the turn threads joined. The steps registered above then
  // close the subscriptions and the bus and release the lock.
  notifier.Stopping();
  logging::L().Info("shutting down");
  b->StopInput();
  stop_input();
  b->CancelTurns();
  if (!b->WaitTurns(base::Clock::now() + kTurnsCancelGrace)) b->CutTurns();
  supervision.Cancel();
  supervisor.join();
  if (auto current = b->currentConn()) current->Close();
  if (!b->JoinTurns(base::Clock::now() + kTurnsJoinLimit)) {
    logging::L().Warn("turns still running at exit; not waiting for them");
  }
  if (auto err = fault.Get()) return base::Fail(*err);
  return {};
}

}  // namespace mirn::cmd
