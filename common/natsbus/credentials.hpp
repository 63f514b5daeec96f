// A NATS user-credentials (.creds) file: the user's JWT and the nkey seed
// that signs the server's challenge. The file is a secret: nothing here
// puts any of its content into an error.
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::natsbus {

// Checks the file at `path` before it is used: it can be read, only its
// owner may read or write it (mode 0600 or stricter), and it holds a JWT
// and a seed that signs. Errors begin with "credentials file <path>: ".
base::Status CheckCredentialsFile(const std::string& path);

}  // namespace mirn::natsbus
