#include "common/natsbus/natsbus.hpp"

#include "common/base/text.hpp"
#include "common/natsbus/conn.hpp"

namespace mirn::natsbus {

namespace {

constexpr std::chrono::milliseconds kDefaultReconnectWait{2000};

}  // namespace

Config WithDefaults(Config cfg) {
  if (cfg.Name.empty()) cfg.Name = "mirn";
  if (cfg.ReconnectWait.count() == 0) cfg.ReconnectWait = kDefaultReconnectWait;
  if (cfg.MaxReconnects == 0) cfg.MaxReconnects = -1;
  return cfg;
}

base::Result<std::shared_ptr<Bus>> Connect(const Config& in) {
  if (in.URL.empty()) return base::Fail("natsbus.Config.URL is required");
  std::shared_ptr<Bus> bus(new Bus());
  bus->cfg_ = WithDefaults(in);
  auto conn = Conn::Open(bus->cfg_);
  if (!conn) {
    bus->closed_ = true;
    const base::Error& err = conn.error();
    return base::Fail(base::Error::WithCause("connect nats " + base::Quote(in.URL) + ": " + err.message(), err));
  }
  bus->conn_ = std::move(*conn);
  return bus;
}

Bus::~Bus() { Close(); }

int64_t Bus::MaxPayload() const { return conn_ ? conn_->MaxPayload() : 0; }

void Bus::FlushSoon() {
  if (conn_) conn_->FlushSoon();
}

void Bus::Close() {
  if (closed_.exchange(true) || conn_ == nullptr) return;
  // Drains, then closes; returns when the connection has closed (at the
  // latest after the drain time-out), so that what was published before
  // Close has been written out.
  conn_->Close();
}

}  // namespace mirn::natsbus
