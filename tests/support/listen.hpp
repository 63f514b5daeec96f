// Loopback sockets for the in-test servers: a listening one, and a bound one
// that does not listen, for "nothing listens here" cases.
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

// A port on 127.0.0.1 that refuses connections for as long as the value
// lives: a socket of this process is bound to it and does not listen, so no
// other process (another test's server included) can take the port
// meanwhile. Throws std::runtime_error when it cannot bind.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace mirn::testsupport
