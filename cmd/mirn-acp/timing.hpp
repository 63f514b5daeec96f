// The time limits of `serve` and `doctor` that a test may shorten: each has
// its default here and a test-only environment variable (milliseconds) that
// replaces it.
// Documented in docs/RELIABILITY.md.
#pragma once

#include <chrono>

namespace mirn::cmd {

struct Timing {
  std::chrono::milliseconds handshake{10000};      // MIRN_TEST_HANDSHAKE_MS: the agent's handshake
  std::chrono::milliseconds writeStall{30000};     // MIRN_TEST_AGENT_WRITE_MS: a write to the agent without progress
  std::chrono::milliseconds redial{2000};          // MIRN_TEST_REDIAL_MS: the pause before an agent is redialled
  std::chrono::milliseconds busPing{20000};        // MIRN_TEST_BUS_PING_MS: the bus's ping interval
  std::chrono::milliseconds tokenBackoff{1000};    // MIRN_TEST_TOKEN_BACKOFF_MS: the wait after a first failed refresh
  std::chrono::milliseconds doctorPing{2000};      // MIRN_TEST_DOCTOR_PING_MS: doctor's wait for an answer to ping
  std::chrono::milliseconds doctorDiscover{1500};  // MIRN_TEST_DOCTOR_DISCOVER_MS: doctor's window for discover answers
  // Zero: the profile's session_setup_timeout and cancel_grace (config.hpp).
  std::chrono::milliseconds sessionSetup{0};  // MIRN_TEST_SESSION_SETUP_MS: the agent's answer to session/new, load
  std::chrono::milliseconds cancelGrace{0};   // MIRN_TEST_CANCEL_GRACE_MS: a cancelled turn's wait for the agent

  // The defaults, with what the environment replaces.
  static Timing FromEnvironment();
};

}  // namespace mirn::cmd
