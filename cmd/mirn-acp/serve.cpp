#include "cmd/mirn-acp/serve.hpp"

#include "internal/config/config.hpp"

namespace mirn::cmd {

base::Status runServe(const std::string& config_dir, const std::string& profile) {
  auto cfg = config::Load(config_dir, profile);
  if (!cfg) return base::Fail(cfg.error());
  return base::Fail("not implemented yet");
}

}  // namespace mirn::cmd
