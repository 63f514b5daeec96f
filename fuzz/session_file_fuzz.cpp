// Loads a session file's text and, when it loads, writes it back and loads
// that again: the round trip must give the same tokens and user.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/usersession/config.hpp"

using namespace mirn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = usersession::ParseConfig(text);
  if (!cfg) return 0;
  auto again = usersession::ParseConfig(usersession::EncodeConfig(*cfg));
  if (!again) std::abort();
  if (again->AccessToken != cfg->AccessToken || again->RefreshToken != cfg->RefreshToken ||
      again->UserID != cfg->UserID || again->NATSURL != cfg->NATSURL) {
    std::abort();
  }
  return 0;
}
