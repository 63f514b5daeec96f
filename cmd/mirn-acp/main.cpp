#include <malloc.h>

#include "cmd/mirn-acp/cli.hpp"
#include "common/base/system.hpp"

// GnuTLS is loaded with libcurl (through its librtmp and libldap), though
// this program speaks neither RTMP nor LDAP and does its TLS with OpenSSL.
// By default it sets itself up as it loads (about 0.9 MiB resident, for
// nothing); a program that defines this function, as gnutls.h documents
// (GNUTLS_SKIP_GLOBAL_INIT), keeps it from doing so. The link exports the
// symbol so that the library finds it (CMakeLists.txt).
extern "C" __attribute__((visibility("default"), used)) int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  // Every turn runs on a short-lived thread of its own. By default glibc
  // gives new threads fresh malloc arenas (up to eight per core), so a burst
  // of turns pays for new heaps page by page and keeps them resident
  // afterwards; two arenas serve this program's few busy threads.
  mallopt(M_ARENA_MAX, 2);
  // Blocks of a mebibyte or more (a large inbound message, a long line from
  // the agent, their copies) get pages of their own that go back to the
  // system when they are freed. By default glibc raises this threshold to
  // the size of every such block freed, so the next large message comes
  // from the heap, and its pages stay taken after it is handled.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A write to a peer that has gone (the agent's stdin, a socket) fails with
  // EPIPE instead of ending the program.
  mirn::base::IgnoreSIGPIPE();
  return mirn::cmd::Main(argc, argv);
}
