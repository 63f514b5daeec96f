// Feeds bytes a server could send to the bus client's parser, whole and cut
// in two, and checks that both give the same operations (or both fail), and
// that every header block and INFO text parses without harm.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/natsbus/protocol.hpp"

using namespace mirn;

namespace {

struct Result {
  std::vector<std::string> ops;
  bool failed = false;
};

Result Parse(std::string_view data, size_t cut) {
  Result r;
  natsbus::Parser p;
  auto sink = [&r](const natsbus::ServerOp& op) {
    std::string flat = std::to_string(int(op.kind)) + "|" + std::string(op.subject) + "|" + std::string(op.reply) +
                       "|" + std::to_string(op.sid) + "|" + std::string(op.headers) + "|" +
                       std::string(op.payload) + "|" + std::string(op.text);
    r.ops.push_back(std::move(flat));
    if (!op.headers.empty()) (void)natsbus::ParseHeaders(op.headers);
    if (op.kind == natsbus::ServerOp::Kind::Info) (void)natsbus::ParseInfo(op.text);
  };
  for (std::string_view piece : {data.substr(0, cut), data.substr(cut)}) {
    if (!p.Feed(piece, sink)) {
      r.failed = true;
      break;
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result whole = Parse(in, in.size());
  Result split = Parse(in, size > 0 ? data[0] % (size + 1) : 0);
  if (whole.failed != split.failed) std::abort();
  if (!whole.failed && whole.ops != split.ops) std::abort();
  (void)natsbus::ParseHeaders(in);
  (void)natsbus::ParseServerList(in);
  return 0;
}
