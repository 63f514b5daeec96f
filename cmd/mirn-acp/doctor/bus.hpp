// doctor's own look at the bus: a short-lived connection through the NATS C
// client that can say which server answered, whether the bridge's subjects
// are permitted, and who answers a request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.hpp"
#include "common/natsbus/jetstream.hpp"

namespace mirn::cmd::doctor {

// What the server says about itself in its greeting; a member that is
// absent or not a string is empty.
struct ServerGreeting {
  std::string name;     // "server_name"
  std::string version;  // "version"
};

// Reads the greeting of the server at `url` (one server, as the client
// reports the one it reached; user information allowed) within `limit`.
base::Result<ServerGreeting> ReadGreeting(const std::string& url, std::chrono::milliseconds limit);

// Why a connection to the bus failed, for the advice that goes with it.
// Carried by Connect's error; find it with base::As<ConnectFailure>.
struct ConnectFailure {
  enum class Cause {
    Unreachable,  // no server answered: address, port, network
    Refused,      // a server answered and refused the credentials
    TLS,          // TLS was wanted, required or failed
    Protocol,     // something answered, but not as a NATS server does
    Other,
  };
  Cause cause = Cause::Other;
};

class BusProbe {
 public:
  // Connects once, without reconnecting, within `limit`, with the options
  // the bridge's own connection has (natsbus::ClientOptions). The error
  // names the URL without its user information and carries ConnectFailure.
  // `credentials` names a user-credentials file, as the profile sets it.
  static base::Result<std::shared_ptr<BusProbe>> Connect(const std::string& url, const std::string& name,
                                                         std::chrono::milliseconds limit,
                                                         const std::string& credentials = "");
  ~BusProbe();
  BusProbe(const BusProbe&) = delete;
  BusProbe& operator=(const BusProbe&) = delete;

  // The URL of the server it is connected to, user information included:
  // pass it through natsbus::Redact before showing it.
  std::string ConnectedURL() const;

  // Subscribes to `subject`, waits for the server's verdict and unsubscribes.
  // A refusal fails with the server's "permissions violation" text.
  base::Status MaySubscribe(const std::string& subject, std::chrono::milliseconds limit);
  // Publishes an empty message on `subject` and waits for the verdict.
  base::Status MayPublish(const std::string& subject, std::chrono::milliseconds limit);

  // Sends a request and returns the first answer; fails on timeout or when
  // nobody subscribes to `subject`. A JetStream acknowledgement (a stream
  // that captures `subject` stored the request) is no answer.
  base::Result<std::string> Request(const std::string& subject, std::chrono::milliseconds limit);
  // The JetStream stream that captures all of `subjects` (natsbus::FindStream).
  base::Result<natsbus::StreamFound> StreamFor(const std::vector<std::string>& subjects,
                                               std::chrono::milliseconds limit);
  // The streams that capture any of `subjects` (natsbus::StreamsCapturing).
  base::Result<std::vector<std::string>> StreamsCapturing(const std::vector<std::string>& subjects,
                                                          std::chrono::milliseconds limit);
  // The durable consumer `name` of `stream` (natsbus::FindConsumerOn).
  base::Result<std::optional<natsbus::ConsumerFound>> Consumer(const std::string& stream, const std::string& name,
                                                               std::chrono::milliseconds limit);

  // Sends a request and gathers every answer that arrives within `window`,
  // JetStream acknowledgements left out.
  base::Result<std::vector<std::string>> Gather(const std::string& subject, std::chrono::milliseconds window);

  struct Handle;

 private:
  BusProbe() = default;
  base::Status verdict(const char* kind, std::chrono::milliseconds limit);
  std::unique_ptr<Handle> h_;
};

}  // namespace mirn::cmd::doctor
