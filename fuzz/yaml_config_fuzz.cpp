// Loads mirn-acp.yaml from a scratch configuration directory, once for the
// only profile and once for a named one.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/config/config.hpp"

using namespace mirn;

namespace {

const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/mirn-yaml-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = ScratchDir();
  {
    std::ofstream out(dir + "/mirn-acp.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  for (const char* profile : {"", "work"}) {
    auto cfg = config::Load(dir, profile);
    if (cfg && (cfg->Agent.Command.empty() || cfg->BridgeID.empty())) std::abort();
  }
  return 0;
}
