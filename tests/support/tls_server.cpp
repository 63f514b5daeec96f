/*
 * Makes a throwaway certificate and runs a TLS server on one background thread. Run accepts a
 * connection, does the handshake, and passes a TLSPeer to the test's function, which must return
 * before the next connection is taken. The peer borrows the SSL object, which Run frees
 * afterwards, so it must not be kept.
 */
#include "tests/support/tls_server.hpp"

#include "tests/support/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace mirn::testsupport {

TestCert MakeTestCert(const std::filesystem::path& dir, const std::string& alt_names) {
  TestCert cert{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=" +
      alt_names + " -keyout '" + cert.key_file + "' -out '" + cert.cert_file + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return cert;
}

std::string TLSPeer::Read(size_t n) {
  // Serves bytes left over from ReadUntil first, without touching the socket, so the result may be
  // shorter than `n` although more is on its way.
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }
  std::string buf(n, '\0');
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf.data(), n, &got) != 1) return "";
  buf.resize(got);
  return buf;
}

std::string TLSPeer::ReadUntil(const std::string& delim) {
  std::string data = std::move(pending_);
  pending_.clear();
  for (;;) {
    size_t at = data.find(delim);
    if (at != std::string::npos) {
      // Bytes past the delimiter are kept for the next read: with "ab\r\ncd" and delimiter "\r\n",
      // this returns "ab\r\n" and keeps "cd".
      pending_ = data.substr(at + delim.size());
      data.resize(at + delim.size());
      return data;
    }
    char buf[4096];
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) return data;
    data.append(buf, got);
  }
}

bool TLSPeer::Write(const std::string& data) {
  size_t written = 0;
  return data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
}

TLSServer::TLSServer(const TestCert& cert, Serve serve) : serve_(std::move(serve)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("tls server: cannot load the certificate");
  }
  LoopbackListener l = ListenLoopback();
  listen_fd_ = l.fd;
  port_ = l.port;
  // Started last, because Run uses the context and the listening socket at once.
  thread_ = std::thread([this] { Run(); });
}

TLSServer::~TLSServer() {
  // Set before the join so that Run leaves its loop; the socket and context are released only
  // after the thread that uses them has ended.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

void TLSServer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      TLSPeer peer(ssl);
      serve_(peer);
      (void)SSL_shutdown(ssl);
    } else {
      ++failed_;
      // OpenSSL's error queue belongs to the thread, so entries from this handshake would
      // otherwise still be there for the next connection.
      ERR_clear_error();
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace mirn::testsupport
