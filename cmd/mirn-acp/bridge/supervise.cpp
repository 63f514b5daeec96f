#include "cmd/mirn-acp/bridge/supervise.hpp"

#include "cmd/mirn-acp/bridge/bridge.hpp"

namespace mirn::cmd {

void bridge::supervise(const base::Context& ctx) {
  const logging::Logger& log = logging::L();
  while (true) {
    std::shared_ptr<agent::Conn> watched = currentConn();
    if (!watched->WaitDone(ctx)) return;
    log.Warn("acp: agent connection closed; redialing");
    // At shutdown serve closes it. Otherwise the ended agent is reaped at
    // once, and whatever it started in its process group goes with it.
    if (ctx.Done()) return;
    watched->Close();
    std::shared_ptr<agent::Conn> next;
    while (!next) {
      if (!base::Sleep(ctx, timing_.redial)) return;
      auto dialed = agent::Dial(ctx, agentConfig(), observer(), sessions());
      if (!dialed) {
        if (ctx.Done()) return;
        log.Error("acp: redial failed; retrying", {logging::Err(dialed.error())});
        continue;
      }
      next = *dialed;
    }
    setConn(next);
    log.Info("acp: agent reconnected");
  }
}

}  // namespace mirn::cmd
