// A real nats-server on a loopback port, for tests: started in the
// constructor, stoppable and restartable on the same port, killed in the
// destructor. NatsCluster runs three of them joined by routes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace mirn::testsupport {

// Path of the nats-server binary: $NATS_SERVER_BIN, else "nats-server" on
// PATH, else /usr/sbin/nats-server.
std::string NatsServerBinary();

class NatsServer {
 public:
  // Starts a server on a free port; `extra_args` are appended to its command
  // line. Fails the current test (fatally) when it does not come up.
  explicit NatsServer(std::vector<std::string> extra_args = {});
  // The same on a given client port.
  NatsServer(int port, std::vector<std::string> extra_args);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Kills the server (SIGKILL, as a crash would) and reaps it.
  void Stop();
  // Starts it again on the same port and waits until it accepts connections.
  // Returns false when it did not come up within 10 s.
  bool Start();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string URL() const;  // nats://127.0.0.1:<port>

 private:
  int port_;
  std::vector<std::string> extra_args_;
  pid_t pid_ = -1;
};

// Three servers on loopback joined into one cluster by routes; each gets
// `extra_args` on its command line too.
class NatsCluster {
 public:
  explicit NatsCluster(std::vector<std::string> extra_args = {});
  NatsServer& server(size_t i) { return *servers_.at(i); }
  size_t size() const { return servers_.size(); }

 private:
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace mirn::testsupport
