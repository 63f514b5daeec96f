// A listening TCP socket on the loopback address, for the in-test servers.
#pragma once

#include <cstdint>

namespace mirn::testsupport {

struct LoopbackListener {
  int fd = -1;        // listening, close-on-exec; the caller closes it
  uint16_t port = 0;  // picked by the kernel
};

// Listens on 127.0.0.1 (or ::1 when `ipv6`); throws std::runtime_error when
// it cannot.
LoopbackListener ListenLoopback(bool ipv6 = false);

}  // namespace mirn::testsupport
