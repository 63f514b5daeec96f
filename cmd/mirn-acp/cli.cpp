#include "cmd/mirn-acp/cli.hpp"

#include "common/logging/logging.hpp"

namespace mirn::cmd {

int Main(int, char**) {
  logging::Setup("info");
  logging::L().Error("command failed", {logging::Str("error", "not implemented yet")});
  return 1;
}

}  // namespace mirn::cmd
