/*
 * Builds the time limits from their defaults, replacing each one whose environment variable holds
 * a usable number of milliseconds. An unset or unusable variable is passed over without an error.
 */
#include "cmd/mirn-acp/timing.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace mirn::cmd {

namespace {

void FromEnv(const char* name, std::chrono::milliseconds& value) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // The whole text must be a positive integer that fits int64_t: "250" is taken, "250ms", "0" and
  // "-5" leave the default.
  if (ec == std::errc() && *end == '\0' && n > 0) value = std::chrono::milliseconds(n);
}

}  // namespace

Timing Timing::FromEnvironment() {
  Timing t;
  FromEnv("MIRN_TEST_HANDSHAKE_MS", t.handshake);
  FromEnv("MIRN_TEST_AGENT_WRITE_MS", t.writeStall);
  FromEnv("MIRN_TEST_REDIAL_MS", t.redial);
  FromEnv("MIRN_TEST_BUS_PING_MS", t.busPing);
  FromEnv("MIRN_TEST_TOKEN_BACKOFF_MS", t.tokenBackoff);
  FromEnv("MIRN_TEST_DOCTOR_PING_MS", t.doctorPing);
  FromEnv("MIRN_TEST_DOCTOR_DISCOVER_MS", t.doctorDiscover);
  FromEnv("MIRN_TEST_SESSION_SETUP_MS", t.sessionSetup);
  FromEnv("MIRN_TEST_CANCEL_GRACE_MS", t.cancelGrace);
  return t;
}

}  // namespace mirn::cmd
