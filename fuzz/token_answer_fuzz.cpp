// Hands the input to the token source as the token endpoint's answer to a
// refresh, over real HTTP on loopback. The first byte picks the status and
// the media type; the rest is the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/context.hpp"
#include "common/usersession/config.hpp"
#include "common/usersession/tokensource.hpp"

using namespace mirn;

namespace {

// A one-answer-at-a-time HTTP server on loopback that answers every request
// with the current canned response.
class CannedServer {
 public:
  // The port is left at zero, so the kernel picks a free one; getsockname then reads it back for
  // port(). The thread starts last because serve() needs the listening socket.
  CannedServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }
  int port() const { return port_; }
  void set(std::string response) {
    std::lock_guard lock(mu_);
    response_ = std::move(response);
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Until the blank line after the headers has arrived, the total length is unknown and npos
      // keeps the loop reading.
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
        size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          // The total is the header bytes, the four bytes of the blank line and the body. With the
          // blank line found at 100 and a Content-Length of 20, reading goes on to 124 bytes. A
          // match beyond the headers belongs to the body and is ignored.
          want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      // The response is copied under the lock, so set() never waits for a slow socket write.
      std::string out;
      {
        std::lock_guard lock(mu_);
        out = response_;
      }
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = write(c, out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string response_;
};

struct Fixture {
  CannedServer server;
  std::string dir;
  Fixture() {
    std::string tmpl = "/tmp/mirn-token-fuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so dir can be taken from tmpl only afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
  }
};

// Built on first use and never deleted: the detached server thread keeps using the server's socket
// and mutex until the process ends.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is read below, and size - 1 would wrap around for an empty input.
  if (size == 0) return 0;
  static const char* const kTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                       "text/plain; charset=utf-8", "application/json; charset=utf-8", ""};
  static const int kStatus[] = {200, 200, 200, 400, 401, 500};
  const uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // A first byte of 25 gives status index 25 >> 3 = 3, which is 400, and type index 25 % 5 = 0,
  // which is application/json. The empty type leaves the Content-Type header out.
  std::string response = "HTTP/1.1 " + std::to_string(kStatus[(pick >> 3) % 6]) + " X\r\n";
  if (const char* type = kTypes[pick % 5]; *type) response += std::string("Content-Type: ") + type + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  Fixture& f = F();
  // The answer must be in place before GetToken runs, since the server sends whatever is current
  // when a request arrives.
  f.server.set(std::move(response));
  auto cfg = std::make_shared<usersession::Config>();
  cfg->BrainURL = "http://127.0.0.1:1";
  cfg->NATSURL = "nats://127.0.0.1:1";
  cfg->Issuer = "http://127.0.0.1:" + std::to_string(f.server.port());
  cfg->ClientID = "mirn-cli";
  cfg->AccessToken = "old-access";
  cfg->RefreshToken = "old-refresh";
  cfg->Expiry = base::Timestamp{1, 0, 0};  // long expired: every use refreshes
  cfg->UserID = "u1";
  std::string path = f.dir + "/config.json";
  // The path is the same in each run, so the old tokens are saved again before the source is built
  // on it.
  if (!usersession::SaveTo(path, *cfg)) std::abort();

  usersession::Endpoint ep{"", cfg->Issuer + "/token"};
  auto src = usersession::NewFileTokenSource(base::Context::Background(), path, cfg, ep);
  auto tok = src->GetToken();
  if (tok && tok->AccessToken.empty()) std::abort();  // "a valid token, or an error"
  return 0;
}
