// The bus URL as the user writes it: a comma-separated pool of servers,
// each nats:// or tls://, optionally with user information (user:password@
// or token@). The user information is a secret and never leaves this
// process in a log line or an error: RedactURL and Redact make the text
// for those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.hpp"

namespace mirn::natsbus {

// The servers of a pool, trimmed, empty entries left out.
std::vector<std::string> SplitServers(std::string_view urls);

// `text` (a message that holds URLs with their scheme, as the client
// writes them) with the user information of every URL in it replaced: "user:***@" for a user and
// password, "***@" for a token or a lone user name.
std::string Redact(std::string_view text);

// `urls` (a URL or a pool as the user wrote it) with the user information
// of every server replaced, whether or not the server names its scheme:
// "alice:pw@host:4222" becomes "alice:***@host:4222". Where a pool cannot
// be told apart (a password may hold ',', '@', blanks or "://"), more is
// hidden, never less.
std::string RedactURL(std::string_view urls);

// True when the server's scheme asks for TLS ("tls://", any case).
bool WantsTLS(std::string_view url);

// Whether one server of a pool reads as [scheme://][userinfo@]host[:port]
// with a port of digits and a host without blanks; user information only
// after a scheme. A password that holds ',' breaks its URL apart when the
// pool is split, and the pieces fail here. The error never quotes the
// server: a piece may be part of a password.
base::Status CheckServer(std::string_view server);

}  // namespace mirn::natsbus
