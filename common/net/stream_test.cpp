/*
 * Runs Stream and Dial against real loopback sockets. The plain tests accept the peer's descriptor
 * from Listener and drive it by hand, covering large transfers, cancelled and interrupted reads,
 * and the wording of dial errors. The TLS tests run a server with a generated certificate and
 * check that StartTLS refuses it until SSL_CERT_FILE names it, and then still refuses a wrong
 * name.
 */
#include "common/net/stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/listen.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

namespace mirn::net {
namespace {

using namespace std::chrono_literals;

// A plain TCP listener on loopback whose accepted side the test drives.
class Listener {
 public:
  Listener() : l_(testsupport::ListenLoopback()) {}
  // Closes only the listening socket; a descriptor from Accept belongs to the test.
  ~Listener() { ::close(l_.fd); }
  uint16_t port() const { return l_.port; }
  int Accept() { return ::accept(l_.fd, nullptr, nullptr); }

 private:
  testsupport::LoopbackListener l_;
};

// Stops early on an error or end of stream, so a failure shows up as a short result in the
// caller's comparison. It may also return more than `want`, since a read is not capped to what is
// missing.
std::string ReadAll(Stream& s, size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    auto got = s.Read(base::Context::Background(), buf, sizeof buf);
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(StreamTest, PlainRoundTripWithLargeWrites) {
  Listener l;
  auto s = Dial(base::Context::Background(), "127.0.0.1", l.port());
  ASSERT_TRUE(s) << s.error().message();
  int peer = l.Accept();
  // Larger than the socket buffers, so the writer has to wait for room
  // while the peer echoes.
  std::string big(8 << 20, 'x');
  // Marks the start of each 4096-byte block with a letter, 'a', 'b' and so on, starting over after
  // 26 blocks, so that lost or swapped blocks are noticed.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  std::thread echo([peer] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(peer, buf, size_t(n)) != n) break;
    }
  });
  std::string head = "head:";
  // Must read while the main thread writes: with nobody reading, the echo would block in its
  // write, stop reading, and stall WriteAll too.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(**s, head.size() + big.size()); });
  ASSERT_TRUE((*s)->WriteAll(base::Context::Background(), {head, big}));
  EXPECT_EQ(reader.get(), head + big);
  ::shutdown(peer, SHUT_RDWR);
  echo.join();
  char c;
  auto eof = (*s)->Read(base::Context::Background(), &c, 1);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
  ::close(peer);
}

TEST(StreamTest, BlockedReadEndsOnInterruptAndOnContext) {
  Listener l;
  auto s = Dial(base::Context::Background(), "127.0.0.1", l.port());
  ASSERT_TRUE(s);
  int peer = l.Accept();
  char buf[16];

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto by_ctx = std::async(std::launch::async, [&] { return (*s)->Read(ctx, buf, sizeof buf); });
  // Gives the read time to block in poll. If it starts late, it still fails the same way, because
  // WaitReady checks the context first.
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  auto r1 = by_ctx.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), base::ErrCanceled)) << r1.error().message();

  // The stream still works after a cancelled read.
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  auto got = (*s)->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "hi");

  auto by_interrupt = std::async(std::launch::async, [&] { return (*s)->Read(base::Context::Background(), buf, 16); });
  std::this_thread::sleep_for(50ms);
  (*s)->Interrupt();
  auto r2 = by_interrupt.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrInterrupted)) << r2.error().message();
  // An interrupt is lasting and covers both directions, so a write started afterwards fails as
  // well.
  EXPECT_FALSE((*s)->Write(base::Context::Background(), "late"));
  ::close(peer);
}

TEST(StreamTest, DialErrorsNameTheAddress) {
  uint16_t port = uint16_t(testsupport::FreePort());
  auto refused = Dial(base::Context::Background(), "127.0.0.1", port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // The "invalid" top-level domain is reserved and does not resolve. Only the start of the message
  // is compared, as the resolver's reason can vary.
  auto unknown = Dial(base::Context::Background(), "no-such-host.invalid", 80);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u)
      << unknown.error().message();
}

class TLSStreamTest : public ::testing::Test {
 protected:
  // dir_ must stay declared before cert_, whose initialiser uses its path.
  testsupport::TempDir dir_;
  testsupport::TestCert cert_ = testsupport::MakeTestCert(dir_.path());
};

TEST_F(TLSStreamTest, RefusesAnUntrustedCertificate) {
  testsupport::TLSServer server(cert_, [](testsupport::TLSPeer&) {});
  auto s = Dial(base::Context::Background(), "127.0.0.1", server.port());
  ASSERT_TRUE(s);
  auto ok = (*s)->StartTLS(base::Context::Background(), "localhost");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message().rfind("tls: failed to verify certificate: ", 0), 0u) << ok.error().message();
}

// SSL_CERT_FILE is set before StartTLS because OpenSSL looks it up when the default verify paths
// are loaded.
TEST_F(TLSStreamTest, TalksToATrustedServerAndChecksTheName) {
  testsupport::TLSServer server(cert_, [](testsupport::TLSPeer& peer) {
    std::string line = peer.ReadUntil("\n");
    peer.Write("echo " + line);
  });
  ::setenv("SSL_CERT_FILE", cert_.cert_file.c_str(), 1);
  // All three cases dial the same server; only the name to verify differs, so the last one fails
  // on the name and not on trust.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"example.com", false}};
  for (const Case& c : cases) {
    auto s = Dial(base::Context::Background(), "127.0.0.1", server.port());
    ASSERT_TRUE(s);
    auto started = (*s)->StartTLS(base::Context::Background(), c.name);
    ASSERT_EQ(bool(started), c.ok) << c.name << ": " << (started ? "" : started.error().message());
    if (!c.ok) continue;
    EXPECT_TRUE((*s)->IsTLS());
    ASSERT_TRUE((*s)->WriteAll(base::Context::Background(), {"hello ", "tls\n"}));
    // 15 is the length of the whole answer: 5 for "echo ", 6 for "hello " and 4 for "tls\n".
    EXPECT_EQ(ReadAll(**s, 15), "echo hello tls\n");
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace mirn::net
