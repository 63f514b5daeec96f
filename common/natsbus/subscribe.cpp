#include "common/natsbus/subscribe.hpp"

#include "common/base/text.hpp"
#include "common/natsbus/conn.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

base::Result<std::shared_ptr<Subscription>> Subscribe(const std::shared_ptr<Conn>& conn, const base::Context& ctx,
                                                      const std::string& subject, Handler h, ReplyHandler rh,
                                                      const char* what) {
  auto entry = conn ? conn->Subscribe(ctx, subject, std::move(h), std::move(rh))
                    : base::Result<std::shared_ptr<SubEntry>>(base::Fail("connection closed"));
  if (!entry) {
    const base::Error& err = entry.error();
    return base::Fail(
        base::Error::WithCause(std::string(what) + " " + base::Quote(subject) + ": " + err.message(), err));
  }
  return std::make_shared<Subscription>(conn, std::move(*entry));
}

}  // namespace

Subscription::~Subscription() { (void)Close(); }

base::Status Subscription::Close() {
  std::shared_ptr<SubEntry> entry;
  {
    std::lock_guard lock(mu_);
    entry.swap(entry_);
  }
  if (!entry) return {};
  std::shared_ptr<Conn> conn = conn_.lock();
  base::Status st = conn ? conn->Unsubscribe(entry) : base::Status(base::Fail("connection closed"));
  if (!conn) entry->End(SubEntry::Mode::Stop);
  if (!st) return base::Fail(base::Wrap(st.error(), "unsubscribe core"));
  return {};
}

base::Result<std::shared_ptr<Subscription>> Bus::SubscribeCore(const base::Context& ctx, const std::string& subject,
                                                               Handler h) {
  return Subscribe(conn_, ctx, subject, std::move(h), nullptr, "subscribe core");
}

base::Result<std::shared_ptr<Subscription>> Bus::SubscribeCoreReply(const base::Context& ctx,
                                                                    const std::string& subject, ReplyHandler h) {
  return Subscribe(conn_, ctx, subject, nullptr, std::move(h), "subscribe core reply");
}

}  // namespace mirn::natsbus
