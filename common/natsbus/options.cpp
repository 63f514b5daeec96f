#include "common/natsbus/options.hpp"

#include <string>
#include <vector>

#include "common/natsbus/urls.hpp"

namespace mirn::natsbus {

#define MIRN_NATS_TRY(call)                                \
  do {                                                     \
    natsStatus s_ = (call);                                \
    if (s_ != NATS_OK) return base::Fail(StatusError(s_)); \
  } while (0)

base::Result<OptionsPtr> ClientOptions(const Config& cfg) {
  natsOptions* raw = nullptr;
  MIRN_NATS_TRY(natsOptions_Create(&raw));
  OptionsPtr opts(raw);
  const std::vector<std::string> servers = SplitServers(cfg.URL);
  if (servers.empty()) return base::Fail("no server in the URL");
  std::vector<const char*> list;
  bool tls = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (auto ok = CheckServer(servers[i]); !ok) {
      return base::Fail("server " + std::to_string(i + 1) + " of " + std::to_string(servers.size()) +
                        " in the URL is not [nats://|tls://][user:password@]host[:port] (" + ok.error().message() +
                        "); a password holding ',' cannot be written in the URL");
    }
    list.push_back(servers[i].c_str());
    tls = tls || WantsTLS(servers[i]);
  }
  MIRN_NATS_TRY(natsOptions_SetServers(raw, list.data(), int(list.size())));
  MIRN_NATS_TRY(natsOptions_SetName(raw, cfg.Name.c_str()));
  if (!cfg.Credentials.empty()) {
    MIRN_NATS_TRY(natsOptions_SetUserCredentialsFromFiles(raw, cfg.Credentials.c_str(), nullptr));
  }
  // Servers learnt from the cluster get the user information of the
  // configured URL from the client itself.
  //
  // tls:// asks for TLS on every server of the pool. The client verifies
  // each server's certificate against OpenSSL's default trust store (the
  // system's bundle file and hashed directory; SSL_CERT_FILE takes the
  // place of the file, SSL_CERT_DIR of the directory) and the host
  // name of the URL; servers learnt from the cluster are checked against the
  // host name of the URL that was configured. A server that requires TLS
  // gets it also behind nats://.
  if (tls) MIRN_NATS_TRY(natsOptions_SetSecure(raw, true));
  return opts;
}

#undef MIRN_NATS_TRY

}  // namespace mirn::natsbus
