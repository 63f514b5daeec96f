/*
 * Runs the doctor checks one after another over a shared State and Report; configuration and
 * session go first because later checks read what those two store.
 */
#include "cmd/mirn-acp/doctor/doctor.hpp"

#include <signal.h>

#include "cmd/mirn-acp/doctor/bus.hpp"

namespace mirn::cmd {

namespace doctor {
State::State() = default;
State::~State() = default;
}  // namespace doctor

int runDoctor(const doctor::Options& opts, std::ostream& out) {
  doctor::State st;
  st.opts = opts;
  st.timing = Timing::FromEnvironment();
  doctor::Report report(out, opts.json);

  doctor::checkConfig(st, report);
  doctor::checkSession(st, report);
  doctor::checkIdentity(st, report);
  doctor::checkBus(st, report);
  doctor::checkBackend(st, report);
  doctor::checkRunning(st, report);
  doctor::checkAgent(st, report);

  st.bus.reset();
  // Without a loaded configuration, the report names the profile from the command line, possibly
  // empty.
  report.Finish(st.configDir, st.cfg ? st.cfg->Profile : opts.profile);
  return report.failed() ? 1 : 0;
}

}  // namespace mirn::cmd
