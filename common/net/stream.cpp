/*
 * Dials TCP and carries bytes over a non-blocking socket, in plain or through OpenSSL. Dial
 * resolves the host, tries its addresses in turn and hands back a connected Stream; StartTLS may
 * then set ssl_, which switches Read and WriteAll to the TLS path. The transfer loops try the call
 * first and go to WaitReady only when it would block, then try again. WaitReady polls the socket
 * together with an eventfd, one for the reading side and one for the writing side, so that the end
 * of one side's context does not wake the other. Interrupt ends both sides for good.
 */
#include "common/net/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/net/address.hpp"

namespace mirn::net {

const base::Error ErrInterrupted = base::Error::Sentinel("use of closed network connection");

namespace {

// Bounds the iovec array on WritePlain's stack; only non-empty pieces count towards it.
constexpr size_t kMaxPieces = 16;

// The text of the oldest error OpenSSL queued on this thread, or `fallback`.
std::string TLSErrorText(const char* fallback) {
  // ERR_get_error takes the oldest entry off the queue; the rest are cleared below so that they
  // cannot be mistaken for the reason of a later failure.
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Expects the bare address: "::1" matches, "[::1]" does not. The buffer is sized for IPv6 and so
// also holds the four bytes of an IPv4 address.
bool IsIPAddress(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// For EAI_SYSTEM the reason is in errno, so the caller must have errno set to the lookup's value
// before calling.
std::string LookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return base::ErrnoError(errno).message();
  std::string text = gai_strerror(rc);
  // Lowers the first letter because the text continues a message, after "dial tcp: lookup <host>:
  // ".
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// getaddrinfo(3) bounded by `ctx`: a name lookup (which may wait seconds on a
// slow resolver) runs on a thread of its own, so that the caller's context
// still ends the dial at once; a lookup given up on finishes and frees its
// answer alone. Numeric addresses are converted without a thread.
base::Result<AddrList> Lookup(const base::Context& ctx, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  // With AI_NUMERICHOST getaddrinfo only converts an address and asks no resolver, so this first
  // try cannot wait on the network. A failure here just means that `host` is a name.
  hints.ai_flags = AI_NUMERICHOST;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == 0) return AddrList(found, &::freeaddrinfo);
  hints.ai_flags = 0;

  // Shared by the caller and the lookup thread through a shared_ptr, so it lives until the later
  // of the two is done with it. `mu` guards the other members.
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    int sys_errno = 0;
    addrinfo* found = nullptr;
    bool abandoned = false;
  };
  auto p = std::make_shared<Pending>();
  // The thread may outlive this call, so it captures copies and nothing by reference.
  std::thread([p, host, service, hints] {
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // errno belongs to the thread, so it has to be carried over to the caller by hand, and read
    // before another call can change it.
    int sys_errno = errno;
    std::lock_guard lock(p->mu);
    if (p->abandoned) {
      if (r == 0) ::freeaddrinfo(res);
      return;
    }
    p->rc = r;
    p->sys_errno = sys_errno;
    p->found = res;
    p->done = true;
    p->cv.notify_all();
  }).detach();

  std::unique_lock lock(p->mu);
  if (!base::Wait(ctx, p->cv, lock, [&] { return p->done; })) {
    // Set under the mutex, so a lookup that finishes later sees it and frees its own result;
    // nobody else would.
    p->abandoned = true;
    return base::Fail(base::Wrap(ctx.Err().value_or(base::ErrCanceled), "dial tcp: lookup " + host));
  }
  if (p->rc != 0) {
    errno = p->sys_errno;  // for EAI_SYSTEM
    return base::Fail("dial tcp: lookup " + host + ": " + LookupErrorText(p->rc));
  }
  return AddrList(p->found, &::freeaddrinfo);
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer has gone; that must be an error of the write, not the end of the
// process.
void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Takes ownership of `fd`. A failed eventfd leaves -1 in its member, which Dial checks before it
// uses the stream.
Stream::Stream(int fd)
    : fd_(fd),
      read_wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      write_wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// SSL_shutdown tries to send the closing alert, so it must come before SSL_free and before the
// descriptor is closed. Nothing is locked here: both sides must have finished with the stream.
Stream::~Stream() {
  if (ssl_ != nullptr) {
    (void)SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  ::close(fd_);
  if (read_wake_ >= 0) ::close(read_wake_);
  if (write_wake_ >= 0) ::close(write_wake_);
}

// The flag is set before the shutdown, so a call that the shutdown wakes finds it and reports
// ErrInterrupted instead of an end of stream. The flag is not reset, so the stream cannot be used
// again.
void Stream::Interrupt() {
  interrupted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

// Interrupt does not write to the eventfd: its shutdown makes the socket itself ready, and the
// check after poll turns that into ErrInterrupted. Success is only a hint to the transfer loops,
// which repeat their call and come back here if it still would block.
base::Status Stream::WaitReady(const base::Context& ctx, Want want, int wake) {
  if (interrupted_.load()) return base::Fail(ErrInterrupted);
  if (auto err = ctx.Err()) return base::Fail(*err);
  // If the context ends after the check above, the callback still runs, at once in this
  // constructor if need be, so the wake-up is not lost. It leaves the eventfd readable until it is
  // drained.
  std::stop_callback on_end(ctx.Token(), [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{fd_, short(want == Want::Read ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return base::Fail(base::Wrap(base::ErrnoError(errno), "poll"));
  }
  // Resets the eventfd's counter; otherwise the next wait on this side would return immediately,
  // although its own context is still alive.
  if (fds[1].revents != 0) {
    uint64_t count;
    (void)!::read(wake, &count, sizeof count);
  }
  if (interrupted_.load()) return base::Fail(ErrInterrupted);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

// Both sides share one SSL object, so each call is made under tls_mu_. The lock is dropped on
// return, before the caller waits; a reader waiting for data therefore does not hold up the
// writer. The error code, errno and error text are collected here because other calls on this
// thread could overwrite them.
Stream::TLSCallResult Stream::CallTLS(const char* failure, const std::function<int(ssl_st*)>& call) {
  TLSCallResult out;
  std::lock_guard lock(tls_mu_);
  ERR_clear_error();
  // Lets the caller tell a system error from a connection that ended without one, where sys_errno
  // stays 0.
  errno = 0;
  if (call(ssl_) != 1) {
    out.err = SSL_get_error(ssl_, 0);
    out.sys_errno = errno;
    if (out.err == SSL_ERROR_SSL) out.text = TLSErrorText(failure);
  }
  return out;
}

base::Result<size_t> Stream::Read(const base::Context& ctx, char* buf, size_t n) {
  for (;;) {
    if (interrupted_.load()) return base::Fail(ErrInterrupted);
    if (ssl_ == nullptr) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return size_t(got);
      if (got == 0) {
        // Our own shutdown also makes recv return 0, so the flag decides between an interrupt and
        // a close by the peer.
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        return size_t(0);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
      }
      if (auto ok = WaitReady(ctx, Want::Read, read_wake_); !ok) return base::Fail(ok.error());
      continue;
    }
    size_t got = 0;
    auto [err, sys_errno, text] = CallTLS("tls: read failed", [&](ssl_st* ssl) { return SSL_read_ex(ssl, buf, n, &got); });
    switch (err) {
      case SSL_ERROR_NONE:
        return got;
      case SSL_ERROR_ZERO_RETURN:
        return size_t(0);
      case SSL_ERROR_WANT_READ:
        if (auto ok = WaitReady(ctx, Want::Read, read_wake_); !ok) return base::Fail(ok.error());
        continue;
      // TLS may have to send before it can go on reading. The wait is for room to write, but it
      // uses the reader's eventfd, since it is the reader's context that must end it.
      case SSL_ERROR_WANT_WRITE:
        if (auto ok = WaitReady(ctx, Want::Write, read_wake_); !ok) return base::Fail(ok.error());
        continue;
      case SSL_ERROR_SYSCALL:
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        if (sys_errno == 0) return size_t(0);
        return base::Fail(base::Wrap(base::ErrnoError(sys_errno), "read"));
      default:
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        return base::Fail(base::Error("tls: " + text));
    }
  }
}

base::Status Stream::Write(const base::Context& ctx, std::string_view data) { return WriteAll(ctx, {data}); }

// In plain mode the pieces go out gathered in one sendmsg; in TLS mode each is encrypted by calls
// of its own. An error may leave earlier pieces already sent.
base::Status Stream::WriteAll(const base::Context& ctx, std::initializer_list<std::string_view> parts) {
  if (ssl_ == nullptr) return WritePlain(ctx, parts);
  for (std::string_view part : parts) {
    if (auto ok = WriteTLS(ctx, part); !ok) return ok;
  }
  return {};
}

base::Status Stream::WritePlain(const base::Context& ctx, std::initializer_list<std::string_view> parts) {
  iovec iov[kMaxPieces];
  size_t count = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // Fails before anything is sent, so too many pieces do not leave half a message on the wire.
    if (count == kMaxPieces) return base::Fail("write: too many pieces");
    iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < count) {
    if (interrupted_.load()) return base::Fail(ErrInterrupted);
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
      }
      if (auto ok = WaitReady(ctx, Want::Write, write_wake_); !ok) return ok;
      continue;
    }
    // sendmsg may take only part of the pieces. With pieces of 5 and 10 bytes and 8 sent, the
    // first is skipped, `left` becomes 3, and the second resumes at offset 3 with 7 bytes to go.
    size_t left = size_t(sent);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

base::Status Stream::WriteTLS(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (interrupted_.load()) return base::Fail(ErrInterrupted);
    size_t written = 0;
    auto [err, sys_errno, text] =
        CallTLS("tls: write failed", [&](ssl_st* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &written); });
    switch (err) {
      case SSL_ERROR_NONE:
        // A partial write may cover less than the whole view, so only the accepted bytes are
        // dropped and the loop sends the rest.
        data.remove_prefix(written);
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (auto ok = WaitReady(ctx, Want::Write, write_wake_); !ok) return ok;
        continue;
      case SSL_ERROR_WANT_READ:
        if (auto ok = WaitReady(ctx, Want::Read, write_wake_); !ok) return ok;
        continue;
      case SSL_ERROR_SYSCALL:
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        // OpenSSL can report a system failure with errno 0; a write must not pass for a success
        // then, so it becomes a broken pipe.
        return base::Fail(base::Wrap(base::ErrnoError(sys_errno != 0 ? sys_errno : EPIPE), "write"));
      default:
        if (interrupted_.load()) return base::Fail(ErrInterrupted);
        return base::Fail(base::Error("tls: " + text));
    }
  }
  return {};
}

// Call it before a reader and a writer share the stream: they choose their path by testing ssl_
// without the lock. A second call after a success does nothing.
base::Status Stream::StartTLS(const base::Context& ctx, const std::string& server_name) {
  if (ssl_ != nullptr) return {};
  IgnoreSIGPIPE();
  ERR_clear_error();
  ssl_ctx_st* tls_ctx = SSL_CTX_new(TLS_client_method());
  if (tls_ctx == nullptr) return base::Fail("tls: " + TLSErrorText("cannot create a TLS context"));
  // Stored at once, so the destructor frees the context whichever step below fails.
  ssl_ctx_ = tls_ctx;
  SSL_CTX_set_min_proto_version(tls_ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls_ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without the closing alert then counts as a normal end, which
  // Read reports as 0.
  SSL_CTX_set_options(tls_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let WriteTLS advance bit by bit; the moving-buffer mode lets a retry pass
  // another address for the same bytes.
  SSL_CTX_set_mode(tls_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(tls_ctx) != 1) {
    return base::Fail("tls: " + TLSErrorText("cannot load the system's trusted certificates"));
  }
  ssl_st* ssl = SSL_new(tls_ctx);
  if (ssl == nullptr) return base::Fail("tls: " + TLSErrorText("cannot create a TLS session"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named = false;
  // SNI carries DNS names only, so for an IP address none is sent and the certificate is checked
  // against the address instead.
  if (IsIPAddress(server_name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl, server_name.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) == 1;
  }
  // SSL_set_fd does not take over the descriptor, so SSL_free on the failure paths leaves fd_ for
  // the destructor to close.
  if (!named || SSL_set_fd(ssl, fd_) != 1) {
    SSL_free(ssl);
    return base::Fail("tls: " + TLSErrorText("cannot set up the TLS session"));
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    base::Status waited;
    if (err == SSL_ERROR_WANT_READ) {
      waited = WaitReady(ctx, Want::Read, read_wake_);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      waited = WaitReady(ctx, Want::Write, read_wake_);
    } else {
      std::string text;
      // Asked first because a rejected certificate otherwise surfaces as a general handshake error
      // that hides the reason.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        text = std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify);
        ERR_clear_error();
      } else if (err == SSL_ERROR_SYSCALL) {
        text = errno != 0 ? "handshake: " + base::ErrnoError(errno).message() : "handshake: connection closed";
      } else {
        text = TLSErrorText("handshake failed");
      }
      SSL_free(ssl);
      return base::Fail("tls: " + text);
    }
    if (!waited) {
      SSL_free(ssl);
      return waited;
    }
  }
  std::lock_guard lock(tls_mu_);
  // Set only after a completed handshake, so IsTLS stays false after a failure.
  ssl_ = ssl;
  return {};
}

// A socket or connect error moves on to the next address, and the last such error is reported if
// none is left. The end of the context stops the whole dial.
base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host, uint16_t port) {
  const std::string where = JoinHostPort(host, port);
  auto addrs = Lookup(ctx, host, port);
  if (!addrs) return base::Fail(addrs.error());
  addrinfo* found = addrs->get();

  base::Error last("no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Wrap(base::ErrnoError(errno), "socket");
      continue;
    }
    // From here the stream owns `fd`, so each `continue` and early return below closes it.
    std::unique_ptr<Stream> stream(new Stream(fd));
    if (stream->read_wake_ < 0 || stream->write_wake_ < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "eventfd"));
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::Wrap(base::ErrnoError(errno), "connect");
        continue;
      }
      if (auto ok = stream->WaitReady(ctx, Stream::Want::Write, stream->write_wake_); !ok) {
        return base::Fail(base::Wrap(ok.error(), "dial tcp " + where));
      }
      // Writability only says that the connect has finished; SO_ERROR tells whether it succeeded.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      if (so_error != 0) {
        last = base::Wrap(base::ErrnoError(so_error), "connect");
        continue;
      }
    }
    // Turns off Nagle's algorithm, so a small message is not held back until earlier data is
    // acknowledged.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
  }
  return base::Fail(base::Wrap(last, "dial tcp " + where));
}

}  // namespace mirn::net
