// The local identity-provider + backend stand-in (tests/stub/stub_server.py)
// run as a child process on a free loopback port for the life of the value.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/http/http.hpp"

namespace mirn::testsupport {

// One request as the stand-in received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  http::Headers headers;
  std::string body;
  int peer_port = 0;  // the client's port: equal for requests on one connection

  // The first value of `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class StubServer {
 public:
  // Starts the stand-in and waits until it reports that it listens (or ends;
  // at most 60 s); throws on failure.
  StubServer();
  // The same speaking HTTPS with the certificate and key of these PEM files.
  StubServer(const std::string& tls_cert, const std::string& tls_key);
  // Kills the child.
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:<port>" ("https://..." with a certificate): also the
  // issuer and the backend URL.
  const std::string& BaseURL() const { return base_url_; }
  int Port() const { return port_; }

  // Queues canned answers: a JSON list of {"path", "method"?, "status"?,
  // "headers"?, "body"?, "delay"?, "repeat"?, "close"?}.
  void Script(const std::string& answers_json);
  // Merges token endpoint / backend settings (see the script's help text).
  void Configure(const std::string& config_json);
  // Every request received so far (control calls excluded), optionally only
  // those for `path`.
  std::vector<RecordedRequest> Requests(std::string_view path = "");
  // Forgets scripts, requests, conversations and settings.
  void Reset();

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_url_;
  std::string control_url_;  // plain HTTP, also with a certificate
};

}  // namespace mirn::testsupport
