// What the JetStream parts of this library share (the stream lookup, the
// durable publisher and the durable input): the client's JetStream context,
// its errors, and the headers of a message. Not for use outside natsbus.
#pragma once

#include <nats/nats.h>

#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

// The header that names a message to the stream's duplicate window.
inline constexpr const char* kMsgIDHeader = "Nats-Msg-Id";

// "<what>: <the client's status text> (JetStream error <code>)".
base::Error JSError(natsStatus s, jsErrCode code, std::string_view what);

// A JetStream context on `nc`.
base::Result<jsCtx*> NewContext(natsConnection* nc, jsOptions* opts);

// The value of one header of `msg`, or "".
std::string HeaderValue(natsMsg* msg, const char* name);

// Every header of `msg`, in the client's order.
Headers AllHeaders(natsMsg* msg);

}  // namespace mirn::natsbus
