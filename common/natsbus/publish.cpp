#include "common/base/text.hpp"
#include "common/natsbus/conn.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

base::Status PublishFailed(std::string_view subject, const base::Error& err) {
  return base::Fail(
      base::Error::WithCause("publish core " + base::Quote(std::string(subject)) + ": " + err.message(), err));
}

}  // namespace

base::Status Bus::PublishCore(const base::Context&, const std::string& subject, std::string_view payload,
                              const Headers* headers) {
  base::Status st = conn_->Publish(subject, payload, headers);
  if (!st) return PublishFailed(subject, st.error());
  return {};
}

base::Status Bus::PublishCore(const base::Context&, std::string_view subject, std::string_view payload,
                              std::string_view name, std::string_view value) {
  base::Status st = conn_->Publish1(subject, name, value, payload);
  if (!st) return PublishFailed(subject, st.error());
  return {};
}

}  // namespace mirn::natsbus
