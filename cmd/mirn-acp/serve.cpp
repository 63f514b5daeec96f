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
#include "common/natsbus/durable_input.hpp"
#include "common/natsbus/durable_publisher.hpp"
#include "common/natsbus/jetstream.hpp"
#include "common/natsbus/subjects.hpp"
#include "internal/instancelock/lock.hpp"

namespace mirn::cmd {

namespace {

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
// Longer than any wait left to a turn once the durable publisher closed (a
// token 10 s, a bus write 5 s); the bridge's destructor joins a thread past it.
constexpr std::chrono::milliseconds kTurnsLastWait{20000};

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

namespace {

// What serve has brought up, in start-up order. Each part is set once its
// step succeeded; shutDown takes down whatever is there.
struct serving {
  std::shared_ptr<const config::Config> cfg;
  std::optional<instancelock::Lock> lock;
  std::unique_ptr<ShutdownSignals> signals;
  std::shared_ptr<mirnSession> mirn;
  std::shared_ptr<bridge> b;
  std::optional<base::Context> supervision;
  std::thread supervisor;
  std::function<void()> stopInput;
  std::vector<std::shared_ptr<natsbus::Subscription>> replies;  // ping, discover
  std::string inputSubject;
};

// The start-up steps, in order. `ctx` of the serving is its shutdown
// context once step 3 set it; `fault` is where the bus client's giving up
// is recorded.
base::Status startUp(serving& s, const std::string& config_dir, const std::string& profile, const Timing& timing,
                     Fault& fault) {
  // 1. The bridge configuration.
  auto loaded = config::Load(config_dir, profile);
  if (!loaded) return base::Fail(loaded.error());
  s.cfg = std::make_shared<const config::Config>(std::move(*loaded));
  const auto& cfg = s.cfg;

  // 2. One bridge per configuration directory and profile.
  auto acquired = instancelock::Acquire(cfg->ConfigDir, cfg->Profile);
  if (!acquired) return base::Fail(acquired.error());
  s.lock.emplace(std::move(*acquired));

  // 3. The shutdown context: the first SIGINT, SIGTERM or SIGHUP, or a bus
  // connection the client gave up on.
  auto started = ShutdownSignals::Start(base::Context::Background());
  if (!started) return base::Fail(started.error());
  s.signals = std::move(*started);
  const base::Context ctx = s.signals->Context();

  // 4. The bus client name.
  const std::string client_name = "mirn-acp-" + ids::New().substr(0, 8);

  // 5. The user's session: tokens, bus, backend. A bus connection the
  // client closes for good ends serving with an error: a bridge that cannot
  // hear prompts any more exits, and its service manager starts it again.
  auto session = openSession(ctx, config_dir, client_name, cfg->NATSCredentials, [&fault, ctx](const base::Error& err) {
    fault.Set(err);
    ctx.Cancel();
  });
  if (!session) return base::Fail(session.error());
  s.mirn = *session;
  const auto& mirn = s.mirn;
  // A stop during start-up also ends a token refresh that start-up waits
  // for (the first-conversation check): a hanging identity provider does
  // not hold it back. Once serving, a stop leaves the token source alone:
  // the results turns publish while the bridge shuts down may need it.
  std::stop_callback<std::function<void()>> stop_refresh(ctx.Token(), [tokens = mirn->tokens] { tokens->Close(); });

  // 6. The bridge.
  s.b = std::make_shared<bridge>(mirn, cfg, timing);
  const auto& b = s.b;

  // 6a. Durable delivery: the platform's stream, the publisher that keeps
  // every envelope until the stream has it, and the journal of turns.
  std::optional<natsbus::StreamFound> stream;
  if (cfg->Delivery == config::DeliveryMode::Durable) {
    auto durable = startDurable(ctx, *cfg, mirn, *b);
    if (!durable) return base::Fail(durable.error());
    stream = *durable;
  }

  // 7. The agent, and the current connection (whichever is current at exit
  // is closed).
  auto conn = agent::Dial(ctx, b->agentConfig(), b->observer(), b->sessions());
  if (!conn) return base::Fail(base::Wrap(conn.error(), "connect agent"));
  b->setConn(*conn);

  // 8. Supervision: redial the agent whenever it ends. Its own context ends
  // with the shutdown context, or first on the way out.
  s.supervision = base::Context::WithCancel(ctx);
  s.supervisor = std::thread([b, supervision = *s.supervision] {
    base::NameThisThread("supervisor");
    b->supervise(supervision);
  });

  // 9. Prompts, cancels and permission answers of every conversation,
  // applied on the bus's delivery thread in the order they arrive; with
  // durable delivery, read from the bridge's durable consumer instead,
  // after the turns a stop interrupted got their results.
  s.inputSubject = natsbus::InputSubject(mirn->userID, cfg->BridgeID);
  if (stream) {
    b->endInterruptedTurns(ctx);
    natsbus::DurableInputConfig input{stream->Name, s.inputSubject,
                                      natsbus::DurableConsumerName(mirn->userID, cfg->BridgeID),
                                      natsbus::DurableSubjects(mirn->userID, cfg->BridgeID)};
    auto reader = natsbus::DurableInput::Start(
        mirn->bus, std::move(input),
        [b](const natsbus::Message& m, const natsbus::Delivery& d) { return b->handleDurable(m, d); });
    if (!reader) return base::Fail(SubscribeError(s.inputSubject, reader.error()));
    s.stopInput = [in = std::shared_ptr<natsbus::DurableInput>(std::move(*reader))] { in->Stop(); };
  } else {
    auto input = mirn->bus->SubscribeCore(ctx, s.inputSubject, [b](const base::Context&, const natsbus::Message& m) {
      b->handle(m);
      return base::Status{};
    });
    if (!input) return base::Fail(SubscribeError(s.inputSubject, input.error()));
    // At exit the bus is closing anyway: an unsubscribe that fails loses nothing.
    s.stopInput = [sub = *input] { (void)sub->Close(); };
  }

  // 10. Liveness pings: the profile name, raw.
  const std::string ping_subject = natsbus::PingSubject(mirn->userID, cfg->BridgeID);
  auto ping = mirn->bus->SubscribeCoreReply(
      ctx, ping_subject,
      [cfg](const base::Context&, const natsbus::Message&) -> base::Result<std::string> { return cfg->Profile; });
  if (!ping) return base::Fail(SubscribeError(ping_subject, ping.error()));
  s.replies.push_back(*ping);

  // 11. Discovery: every bridge of the user answers with its BridgeInfo.
  const std::string discover_subject = natsbus::DiscoverSubject(mirn->userID);
  auto discover = mirn->bus->SubscribeCoreReply(
      ctx, discover_subject, [b, cfg](const base::Context&, const natsbus::Message& m) -> base::Result<std::string> {
        return b->discoverAnswer(bridgeInfo(*cfg), m.Data);
      });
  if (!discover) return base::Fail(SubscribeError(discover_subject, discover.error()));
  s.replies.push_back(*discover);

  // 12. The bridge's first conversation, when it has none.
  if (!ctx.Done()) ensureConversation(ctx, *mirn->api, *cfg);
  return {};
}

// Takes down what startUp brought up, top-down, each step bounded: well
// under a second when the agent and the bus answer.
void shutDown(serving& s) {
  if (s.b) {
    // 1. No more input.
    s.b->StopInput();
    if (s.stopInput) s.stopInput();
    // 2. Every turn asked to stop, as a cancel does, with 2 s to publish the
    // agent's answer; 3. the rest cut (they publish a failure result).
    s.b->CancelTurns();
    if (!s.b->WaitTurns(base::Clock::now() + kTurnsCancelGrace)) s.b->CutTurns();
  }
  // 4. Supervision ends: no redial from now on.
  if (s.supervision) s.supervision->Cancel();
  if (s.supervisor.joinable()) s.supervisor.join();
  if (s.b) {
    // 5. The agent ends: session/close (1 s), SIGTERM, SIGKILL after 2 s.
    if (auto current = s.b->currentConn()) current->Close();
    // 6. The turn threads: 1 s to publish what they have; then the durable
    // publisher's last envelopes (5 s), which also ends every turn's wait
    // for an acknowledgement; then the threads are joined (each wait left
    // to them is bounded: a token 10 s, a bus write 5 s).
    (void)s.b->JoinTurns(base::Clock::now() + kTurnsJoinLimit);
    s.b->closeDurable(base::Clock::now() + kDurableDrain);
    (void)s.b->JoinTurns(base::Clock::now() + kTurnsLastWait);
  }
  // 7. The ping and discover subscriptions, then the bus (2 s to drain, 1 s
  // for the client to close).
  for (auto& sub : s.replies) (void)sub->Close();  // the bus closes anyway
  if (s.mirn) s.mirn->bus->Close();
  // 8. The signal handling, then the lock.
  if (s.signals) s.signals->Stop();
  if (s.lock) s.lock->Release();
}

}  // namespace

base::Status runServe(const std::string& config_dir, const std::string& profile) {
  // The service manager's notify socket, taken out of the environment before
  // any thread starts (the agent child must not inherit it).
  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  const Timing timing = Timing::FromEnvironment();

  serving s;
  Fault fault;
  base::Status started = startUp(s, config_dir, profile, timing, fault);
  // A start-up step that fails once a stop was asked for (a signal, not a
  // lost bus) failed of that stop: serve ends as a stop while serving ends
  // it, with "shutting down" and success.
  const bool stopped = s.signals && s.signals->Context().Done() && !fault.Get();
  if (!started && !stopped) {
    shutDown(s);
    return started;
  }
  if (started && !s.signals->Context().Done()) {
    const auto& cfg = *s.cfg;
    logging::L().Info("mirn-acp ready",
                      {logging::Str("user_id", s.mirn->userID), logging::Str("profile", cfg.Profile),
                       logging::Str("acp_bridge", cfg.BridgeID), logging::Str("agent", cfg.Agent.Command),
                       logging::Str("default_cwd", cfg.DefaultCwd), logging::Str("subject", s.inputSubject)});
    notifier.Ready();
    // Until the first signal, or the bus client giving up.
    serveUntilDone(s.signals->Context(), notifier, *s.mirn->bus);
  }
  notifier.Stopping();
  logging::L().Info("shutting down");
  shutDown(s);
  if (auto err = fault.Get()) return base::Fail(*err);
  return {};
}

}  // namespace mirn::cmd
