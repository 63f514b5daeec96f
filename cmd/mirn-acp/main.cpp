#include <malloc.h>

#include "cmd/mirn-acp/cli.hpp"
#include "common/base/system.hpp"

int main(int argc, char** argv) {
  // Every turn runs on a short-lived thread of its own. By default glibc
  // gives new threads fresh malloc arenas (up to eight per core), so a burst
  // of turns pays for new heaps page by page and keeps them resident
  // afterwards; two arenas serve this program's few busy threads.
  mallopt(M_ARENA_MAX, 2);
  // A write to a peer that has gone (the agent's stdin, a socket) fails with
  // EPIPE instead of ending the program.
  mirn::base::IgnoreSIGPIPE();
  return mirn::cmd::Main(argc, argv);
}
