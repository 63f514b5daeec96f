#include <climits>

#include "common/base/text.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

// The message with its headers, as the client sends it.
natsStatus PublishWithHeaders(natsConnection* nc, SentMessages& sent, const std::string& subject,
                              std::string_view payload, const Headers& headers) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, payload.data(), int(payload.size()));
  if (s != NATS_OK) return s;
  MsgPtr msg(raw);
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) {
      s = natsMsgHeader_Add(raw, name.c_str(), value.c_str());
      if (s != NATS_OK) return s;
    }
  }
  s = natsConnection_PublishMsg(nc, raw);
  sent.Retire(msg.release());
  return s;
}

}  // namespace

base::Status Bus::PublishCore(const base::Context&, const std::string& subject, std::string_view payload,
                              const Headers* headers) {
  auto fail = [&subject](const base::Error& err) {
    return base::Fail(base::Error::WithCause("publish core " + base::Quote(subject) + ": " + err.message(), err));
  };
  if (payload.size() > size_t(INT_MAX)) return fail(base::Error("message too large"));
  natsStatus s = (headers == nullptr || headers->empty())
                     ? natsConnection_Publish(conn_, subject.c_str(), payload.data(), int(payload.size()))
                     : PublishWithHeaders(conn_, *sent_, subject, payload, *headers);
  if (s != NATS_OK) return fail(StatusError(s));
  return {};
}

}  // namespace mirn::natsbus
