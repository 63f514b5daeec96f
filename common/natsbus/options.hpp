// The NATS client options that say how this program reaches the bus: the
// server pool, the client name, the credentials and TLS. Connect builds on
// them; a program that opens a short connection of its own (doctor) uses
// the same, so that it reaches the bus exactly as the bridge does.
#pragma once

#include "common/base/error.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

// Options for `cfg` (defaults already applied, see WithDefaults): the
// servers of its URL, its name, its credentials file, and TLS when any
// server is tls://. No callbacks, no reconnect settings.
base::Result<OptionsPtr> ClientOptions(const Config& cfg);

}  // namespace mirn::natsbus
