#include <nats/nats.h>

#include <climits>
#include <cstring>

#include "common/base/text.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

// A NUL-terminated copy of a text for the C client; on the stack when short.
class CText {
 public:
  explicit CText(std::string_view s) {
    if (s.size() < sizeof small_) {
      std::memcpy(small_, s.data(), s.size());
      small_[s.size()] = '\0';
      text_ = small_;
    } else {
      large_.assign(s);
      text_ = large_.c_str();
    }
  }
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;
  const char* c_str() const { return text_; }

 private:
  char small_[4096];
  std::string large_;
  const char* text_;
};

// True when `s` holds a byte that would end a protocol line or a C text
// early. The client turns CR and LF in header values into blanks and takes
// a subject up to the first blank; such text is refused here instead of
// being sent changed.
bool BreaksLine(std::string_view s, bool blanks) {
  bool bad = false;
  for (char c : s) bad |= c == '\r' || c == '\n' || c == '\0' || (blanks && (c == ' ' || c == '\t'));
  return bad;
}

base::Status Check(std::string_view subject, std::string_view payload) {
  if (subject.empty() || BreaksLine(subject, true)) return base::Fail("invalid subject");
  if (payload.size() > size_t(INT_MAX)) return base::Fail("message too large");
  return {};
}

base::Status CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || name.find(':') != std::string_view::npos || BreaksLine(name, true)) {
    return base::Fail("invalid header name");
  }
  if (BreaksLine(value, false)) return base::Fail("invalid header value");
  return {};
}

base::Status PublishFailed(std::string_view subject, const base::Error& err) {
  return base::Fail(
      base::Error::WithCause("publish core " + base::Quote(std::string(subject)) + ": " + err.message(), err));
}

// A message with headers, as the client publishes it: a natsMsg with its
// own copy of the body and a header map, freed (by the client's collector
// thread) once the client has copied it into its output buffer. This is the
// only way the client publishes headers; it costs seven allocations.
// `owned`, when given, holds `payload` and is emptied once the message has
// its copy, before the client copies it once more into its output buffer.
base::Status PublishMsg(natsConnection* nc, const char* subject, std::string_view payload,
                        const auto& add_headers, std::string* owned = nullptr) {
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject, nullptr, payload.data(), int(payload.size()));
  if (owned != nullptr) std::string().swap(*owned);
  if (s != NATS_OK) return base::Fail(StatusError(s));
  MsgPtr msg(raw);
  s = add_headers(raw);
  if (s == NATS_OK) s = natsConnection_PublishMsg(nc, raw);
  if (s != NATS_OK) return base::Fail(StatusError(s));
  return {};
}

}  // namespace

base::Status Bus::PublishCore(const base::Context&, const std::string& subject, std::string_view payload,
                              const Headers* headers) {
  if (auto st = Check(subject, payload); !st) return PublishFailed(subject, st.error());
  if (headers == nullptr || headers->empty()) {
    natsStatus s = natsConnection_Publish(conn_, subject.c_str(), payload.data(), int(payload.size()));
    if (s != NATS_OK) return PublishFailed(subject, StatusError(s));
    return {};
  }
  for (const auto& [name, values] : *headers) {
    for (const std::string& value : values) {
      if (auto st = CheckHeader(name, value); !st) return PublishFailed(subject, st.error());
    }
  }
  auto st = PublishMsg(conn_, subject.c_str(), payload, [headers](natsMsg* m) {
    for (const auto& [name, values] : *headers) {
      for (const std::string& value : values) {
        if (natsStatus s = natsMsgHeader_Add(m, name.c_str(), value.c_str()); s != NATS_OK) return s;
      }
    }
    return NATS_OK;
  });
  if (!st) return PublishFailed(subject, st.error());
  return {};
}

namespace {

base::Status PublishWithHeader(natsConnection* nc, std::string_view subject, std::string_view payload,
                               std::string_view name, std::string_view value, std::string* owned) {
  if (auto st = Check(subject, payload); !st) return PublishFailed(subject, st.error());
  if (auto st = CheckHeader(name, value); !st) return PublishFailed(subject, st.error());
  const CText subj(subject), key(name), val(value);
  auto st = PublishMsg(
      nc, subj.c_str(), payload, [&](natsMsg* m) { return natsMsgHeader_Set(m, key.c_str(), val.c_str()); }, owned);
  if (!st) return PublishFailed(subject, st.error());
  return {};
}

}  // namespace

base::Status Bus::PublishCore(const base::Context&, std::string_view subject, std::string_view payload,
                              std::string_view name, std::string_view value) {
  return PublishWithHeader(conn_, subject, payload, name, value, nullptr);
}

base::Status Bus::PublishCoreReleasing(const base::Context&, std::string_view subject, std::string& payload,
                                       std::string_view name, std::string_view value) {
  return PublishWithHeader(conn_, subject, payload, name, value, &payload);
}

}  // namespace mirn::natsbus
