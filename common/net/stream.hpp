// A TCP connection, optionally upgraded to TLS, for the bus client and the
// HTTP client. Every blocking call takes a context and ends early with the
// context's error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace mirn::net {

// Returned by Read and Write once Interrupt has been called.
extern const base::Error ErrInterrupted;

// A connected stream. One reader and one writer may use it at the same time
// from different threads; TLS calls are serialised inside.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Upgrades the stream to TLS as a client: sends `server_name` as SNI and
  // verifies the peer's certificate for it against the system's trust
  // store. OpenSSL is set up on the first call, so a process that never
  // speaks TLS never pays for it.
  base::Status StartTLS(const base::Context& ctx, const std::string& server_name);

  // Waits for data and reads at most `n` bytes (at least one); 0 means the
  // peer closed the stream.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);

  // Writes all of `data`, waiting for room as needed.
  base::Status Write(const base::Context& ctx, std::string_view data);

  // Writes the pieces one after another, as one write where possible.
  base::Status WriteAll(const base::Context& ctx, std::initializer_list<std::string_view> parts);

  // Makes pending and later Read and Write calls fail with ErrInterrupted.
  // Safe from any thread.
  void Interrupt();

  bool IsTLS() const { return ssl_ != nullptr; }

 private:
  friend base::Result<std::unique_ptr<Stream>> Dial(const base::Context&, const std::string&, uint16_t);
  explicit Stream(int fd);

  enum class Want { Read, Write };
  // Blocks until the socket is ready for `want`, the context ends or the
  // stream is interrupted. `wake` is the eventfd of the calling side.
  base::Status WaitReady(const base::Context& ctx, Want want, int wake);
  base::Status WritePlain(const base::Context& ctx, std::initializer_list<std::string_view> parts);
  base::Status WriteTLS(const base::Context& ctx, std::string_view data);

  // What one OpenSSL read or write call left: its SSL_get_error code (or
  // SSL_ERROR_NONE), errno, and the error queue's text for SSL_ERROR_SSL.
  struct TLSCallResult {
    int err = 0;
    int sys_errno = 0;
    std::string text;
  };
  // Makes `call` on the TLS session under tls_mu_; `failure` is the text
  // used when OpenSSL queued no reason.
  TLSCallResult CallTLS(const char* failure, const std::function<int(ssl_st*)>& call);

  int fd_;
  int read_wake_;   // eventfd: the reader's context ended
  int write_wake_;  // eventfd: the writer's context ended
  std::atomic<bool> interrupted_{false};
  std::mutex tls_mu_;  // guards ssl_ calls
  ssl_ctx_st* ssl_ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

// Resolves `host` and connects to the first of its addresses that answers.
// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host, uint16_t port);

}  // namespace mirn::net
