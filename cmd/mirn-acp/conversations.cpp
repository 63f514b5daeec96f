#include "cmd/mirn-acp/conversations.hpp"

#include "internal/config/config.hpp"

namespace mirn::cmd {

base::Status runNew(const std::string& config_dir, const std::string& profile, const std::string& cwd) {
  auto cfg = config::Load(config_dir, profile);
  if (!cfg) return base::Fail(cfg.error());
  (void)cwd;
  return base::Fail("not implemented yet");
}

}  // namespace mirn::cmd
