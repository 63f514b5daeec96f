// A real nats-server on a loopback port, for tests: started in the
// constructor on a port it chooses itself, stoppable and restartable on the
// port it had, killed in the destructor. NatsCluster runs three of them
// joined by routes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/listen.hpp"
#include "tests/support/tempdir.hpp"

namespace mirn::testsupport {

// Path of the nats-server binary: $NATS_SERVER_BIN, else "nats-server" on
// PATH, else /usr/sbin/nats-server.
std::string NatsServerBinary();

class NatsServer {
 public:
  // Starts a server on a port it picks itself (so no other process can race
  // for it); `extra_args` are appended to its command line. Fails the
  // current test when it does not come up.
  explicit NatsServer(std::vector<std::string> extra_args = {});
  // The same on a given client port (0: the server picks one).
  NatsServer(int port, std::vector<std::string> extra_args);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Kills the server (SIGKILL, as a crash would) and reaps it.
  void Stop();
  // Asks the server to read its configuration file again (SIGHUP), as an
  // operator's `nats-server --signal reload` does; returns at once.
  void Reload();
  // Whether a client signing in as `user` with `password` gets connected
  // (a server without authorization takes anyone).
  bool Accepts(const std::string& user, const std::string& password) const;
  // Starts it (again on the port it had, when it ran before) and waits until
  // this very server answers there: the greeting must carry its own name.
  // Returns false when it did not come up within 10 s.
  bool Start();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string URL() const;  // nats://127.0.0.1:<port>
  // The URL with user information: nats://<user>:<password>@127.0.0.1:<port>
  std::string URL(const std::string& user, const std::string& password) const;
  // The name the server announces in its greeting (unique per value).
  const std::string& name() const { return name_; }
  // The route port of a server started with "--cluster nats://127.0.0.1:-1"
  // (0 otherwise); kept across restarts like the client port.
  int cluster_port() const { return cluster_port_; }

 private:
  // The ports the server wrote into ports_dir_, once it listens there.
  bool ReadPortsFile(std::chrono::steady_clock::time_point deadline);

  int port_;
  int cluster_port_ = 0;
  std::vector<std::string> extra_args_;
  std::string name_;
  TempDir ports_dir_;
  pid_t pid_ = -1;
};

// Three servers on loopback joined into one cluster by routes; every port is
// picked by the servers themselves; each gets `extra_args` on its command
// line too. With `jetstream` each runs JetStream on a store of its own,
// which it keeps across a restart.
class NatsCluster {
 public:
  explicit NatsCluster(std::vector<std::string> extra_args = {}, bool jetstream = false);
  NatsServer& server(size_t i) { return *servers_.at(i); }
  size_t size() const { return servers_.size(); }
  // Every server's URL, separated by commas, as a client's server list.
  std::string URLs() const;
  // The index of the server named `name`, or -1.
  int IndexOf(const std::string& name) const;

 private:
  // Where the first server routes: JetStream in a cluster wants a route on
  // every server's command line, and the others start after it.
  RefusingPort nowhere_;
  std::vector<std::unique_ptr<TempDir>> stores_;
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

}  // namespace mirn::testsupport
