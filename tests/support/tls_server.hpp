// A TLS server on loopback for tests of the TLS clients: a self-signed
// certificate for "localhost" and 127.0.0.1, and an accept loop that hands
// each connection, after the handshake, to a test's function.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace mirn::testsupport {

struct TestCert {
  std::string cert_file;  // PEM certificate, also usable as the trusted CA
  std::string key_file;
};

// Writes a fresh key and self-signed certificate into `dir` (openssl command),
// valid for the names of `alt_names` (openssl's subjectAltName form).
TestCert MakeTestCert(const std::filesystem::path& dir, const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");

// One accepted TLS connection, blocking.
class TLSPeer {
 public:
  explicit TLSPeer(ssl_st* ssl) : ssl_(ssl) {}
  // Reads up to `n` bytes; "" at end of stream or on error.
  std::string Read(size_t n = 65536);
  // Reads until `delim` has been seen (inclusive) or the stream ends.
  std::string ReadUntil(const std::string& delim);
  bool Write(const std::string& data);

 private:
  ssl_st* ssl_;
  std::string pending_;
};

class TLSServer {
 public:
  using Serve = std::function<void(TLSPeer&)>;
  // Listens on 127.0.0.1 and serves connections one after another.
  TLSServer(const TestCert& cert, Serve serve);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  uint16_t port() const { return port_; }
  // Connections whose handshake failed (e.g. the client refused the certificate).
  int failed_handshakes() const { return failed_; }

 private:
  void Run();

  Serve serve_;
  ssl_ctx_st* ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> failed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace mirn::testsupport
