#include <nats/nats.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/base/text.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/natsbus.hpp"

namespace mirn::natsbus {

namespace {

// NUL-terminated copies of a message's subject, header name and header
// value for the C client, packed in one buffer: on the stack when they are
// short (a subject and a bearer token of up to about 1.9 KiB), else on the
// heap. The buffer is small so that the hundreds of turn threads that
// publish touch few pages of their stacks.
class CTexts {
 public:
  CTexts(std::string_view subject, std::string_view name, std::string_view value) {
    const size_t need = subject.size() + name.size() + value.size() + 3;
    char* out = small_;
    if (need > sizeof small_) {
      large_.resize(need);
      out = large_.data();
    }
    subject_ = Put(out, subject);
    name_ = Put(out, name);
    value_ = Put(out, value);
  }
  CTexts(const CTexts&) = delete;
  CTexts& operator=(const CTexts&) = delete;
  const char* subject() const { return subject_; }
  const char* name() const { return name_; }
  const char* value() const { return value_; }

 private:
  // Copies `s` with its NUL to `out` and moves `out` past them.
  static const char* Put(char*& out, std::string_view s) {
    char* text = out;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    out += s.size() + 1;
    return text;
  }

  char small_[2048];
  std::string large_;
  const char* subject_;
  const char* name_;
  const char* value_;
};

// True when `s` holds a byte that would end a protocol line or a C text
// early. The client turns CR and LF in header values into blanks and takes
// a subject up to the first blank; such text is refused here instead of
// being sent changed.
bool BreaksLine(std::string_view s, bool blanks) {
  // Eight bytes at a time, then the tail byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (base::HasZeroByte(w) || base::HasZeroByte(w ^ ('\r' * kOnes)) || base::HasZeroByte(w ^ ('\n' * kOnes))) {
      return true;
    }
    if (blanks && (base::HasZeroByte(w ^ (' ' * kOnes)) || base::HasZeroByte(w ^ ('\t' * kOnes)))) return true;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n' || c == '\0' || (blanks && (c == ' ' || c == '\t'))) return true;
  }
  return false;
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
base::Status PublishMsg(natsConnection* nc, const char* subject, std::string_view payload, const auto& add_headers,
                        std::string* owned = nullptr) {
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
  const CTexts texts(subject, name, value);
  auto st = PublishMsg(
      nc, texts.subject(), payload, [&](natsMsg* m) { return natsMsgHeader_Set(m, texts.name(), texts.value()); },
      owned);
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
