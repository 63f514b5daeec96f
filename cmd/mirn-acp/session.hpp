// The signed-in user's working set, shared by `serve` and `new`: user id,
// token source, bus connection and backend client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/base/context.hpp"
#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"
#include "common/usersession/tokensource.hpp"
#include "internal/brainapi/client.hpp"

namespace mirn::cmd {

struct mirnSession {
  std::string userID;
  std::shared_ptr<usersession::FileTokenSource> tokens;
  std::shared_ptr<natsbus::Bus> bus;
  std::shared_ptr<brainapi::Client> api;
};

// Loads the session file, discovers the identity provider, makes the token
// source, connects to the bus (last) and makes the backend client. Before
// anything is contacted, a user id that cannot be one bus subject token and
// a session directory that others may write are refused. Nothing is left
// open on failure. `credentials` names a NATS user-credentials file to sign
// in to the bus with (none when empty). `on_bus_lost` runs when the bus
// client gives up on its connection.
base::Result<std::shared_ptr<mirnSession>> openSession(
    const base::Context& ctx, const std::string& config_dir, const std::string& client_name,
    const std::string& credentials = "", const std::function<void(const base::Error&)>& on_bus_lost = nullptr);

}  // namespace mirn::cmd
