/*
 * Asks JetStream on a given connection which streams store a set of subjects and how a durable
 * consumer stands, and turns failures into errors. The two stream lookups fetch the whole list
 * through ListStreams and match it here with SubjectCovers; a bus without JetStream is a failure
 * for FindStreamOn but an empty answer for StreamsCapturingOn. Each lookup opens its own context,
 * copies what it needs out of the client's structs and destroys them, so nothing is kept between
 * calls. IsJetStreamAck needs no connection and judges the message text alone.
 */
#include "common/natsbus/jetstream.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base/text.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/js_api.hpp"

namespace mirn::natsbus {

base::Error JSError(natsStatus s, jsErrCode code, std::string_view what) {
  base::Error inner = StatusError(s);
  std::string text(what);
  text += ": " + inner.message();
  // Code 0 means no JetStream error code came with the status, so the suffix is left out.
  if (code != 0) text += " (JetStream error " + std::to_string(int(code)) + ")";
  return base::Error::WithCause(text, inner);
}

// On success the caller owns the context and must call jsCtx_Destroy on it, as ListStreams and
// FindConsumerOn do.
base::Result<jsCtx*> NewContext(natsConnection* nc, jsOptions* opts) {
  if (nc == nullptr) return base::Fail("no bus connection");
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc, opts);
  if (s != NATS_OK) return base::Fail(JSError(s, jsErrCode(0), "jetstream context"));
  return js;
}

// A missing header and one with an empty value both give "", so callers cannot tell them apart.
// The text is copied because the client's pointer is only good while the message lives.
std::string HeaderValue(natsMsg* msg, const char* name) {
  const char* v = nullptr;
  if (natsMsgHeader_Get(msg, name, &v) != NATS_OK || v == nullptr) return {};
  return v;
}

Headers AllHeaders(natsMsg* msg) {
  Headers out;
  const char** keys = nullptr;
  int n = 0;
  if (natsMsgHeader_Keys(msg, &keys, &n) != NATS_OK) return out;
  for (int i = 0; i < n; ++i) {
    const char** values = nullptr;
    int count = 0;
    std::vector<std::string> vs;
    if (natsMsgHeader_Values(msg, keys[i], &values, &count) == NATS_OK) {
      for (int j = 0; j < count; ++j) vs.emplace_back(values[j]);
      // The client allocates just the array for the caller; the strings in it belong to the
      // message. So they are copied above and the array alone is freed, as with `keys` below.
      free(static_cast<void*>(values));
    }
    // A header whose values could not be read stays in the result with an empty list.
    out.emplace_back(keys[i], std::move(vs));
  }
  free(static_cast<void*>(keys));
  return out;
}

namespace {

// The views point into the caller's text, which must outlive them. There is always at least one
// token: "" gives one empty token, and "a..b" gives "a", "" and "b".
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string JoinQuoted(const std::vector<std::string>& subjects) {
  std::string out;
  for (const auto& s : subjects) {
    if (!out.empty()) out += ", ";
    out += base::Quote(s);
  }
  return out;
}

}  // namespace

// Walks both subjects token by token and stops at the first filter token that lets something of
// `subject` through.
bool SubjectCovers(std::string_view filter, std::string_view subject) {
  const auto f = Tokens(filter);
  const auto s = Tokens(subject);
  for (size_t i = 0; i < f.size(); ++i) {
    // Tested before the length check, as ">" ends the comparison whatever follows: "a.>" against
    // "a" has i = 1 and size 1, so false; against "a.b.c" it is 1 < 3, so true.
    if (f[i] == ">") return i < s.size();  // one token or more
    if (i >= s.size()) return false;
    // Must come before the "*" test below, or "a.*" would seem to cover "a.>", which also stands
    // for "a.b.c".
    if (s[i] == ">") return false;  // the subject reaches further than this filter token
    if (f[i] == "*") continue;
    // A "*" in the subject stands for any token, so a literal filter token cannot cover it.
    if (s[i] == "*" || f[i] != s[i]) return false;
  }
  // Without ">" the lengths must agree: "a.b" runs out of tokens against "a.b.c" and does not
  // cover it.
  return f.size() == s.size();
}

base::Result<StreamFound> FindStream(Bus& bus, const std::vector<std::string>& subjects,
                                     std::chrono::milliseconds wait) {
  return FindStreamOn(bus.raw(), subjects, wait);
}

namespace {

// The bus has no JetStream: carried by ListStreams's error.
struct NoJetStream {};

// A stream of the bus, with the subjects it captures.
struct Listed {
  StreamFound found;
  std::vector<std::string> subjects;
};

// Each wanted subject must be covered by a single subject of the stream; several narrower ones are
// not added together. An empty `subjects` is captured by every stream.
bool CapturesAll(const Listed& l, const std::vector<std::string>& subjects) {
  for (const auto& want : subjects) {
    bool covered = false;
    for (const auto& have : l.subjects) covered = covered || SubjectCovers(have, want);
    if (!covered) return false;
  }
  return true;
}

// A wildcard in `subjects` counts only when covered whole: a stream on "a.b.c" is not reported for
// "a.b.*", though they overlap. This is why callers pass concrete subjects.
bool CapturesAny(const Listed& l, const std::vector<std::string>& subjects) {
  for (const auto& want : subjects) {
    for (const auto& have : l.subjects) {
      if (SubjectCovers(have, want)) return true;
    }
  }
  return false;
}

// Every stream of the bus; none when it has none. Fails with NoJetStream
// when the bus has no JetStream.
base::Result<std::vector<Listed>> ListStreams(natsConnection* nc, std::chrono::milliseconds wait) {
  jsOptions o;
  jsOptions_Init(&o);
  // The same options bound both the context and the list request.
  o.Wait = wait.count();
  auto js = NewContext(nc, &o);
  if (!js) return base::Fail(js.error());
  jsStreamInfoList* list = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_Streams(&list, *js, &o, &code);
  std::vector<Listed> out;
  if (s == NATS_OK && list != nullptr) {
    for (int i = 0; i < list->Count; ++i) {
      const jsStreamConfig* c = list->List[i]->Config;
      if (c == nullptr) continue;
      Listed l{StreamFound{c->Name, int(c->Replicas), std::chrono::nanoseconds(c->Duplicates)}, {}};
      for (int j = 0; j < c->SubjectsLen; ++j) l.subjects.emplace_back(c->Subjects[j]);
      out.push_back(std::move(l));
    }
  }
  // Everything in `out` is a copy, so the list and the context can go before the status is
  // examined, and no return below has to release them.
  if (list != nullptr) jsStreamInfoList_Destroy(list);
  jsCtx_Destroy(*js);
  if (s == NATS_NOT_FOUND) return out;  // no stream at all
  // A time-out without a JetStream code means nothing answered the request, and is treated like no
  // responders. With a code, it falls through to the general error.
  if (s == NATS_NO_RESPONDERS || (s == NATS_TIMEOUT && code == 0)) {
    base::Error failure = JSError(s, code, "list the bus's JetStream streams");
    // The NoJetStream record is what callers look for with base::As, so they need not compare
    // message text.
    return base::Fail(base::Error::Record("JetStream is not available on the bus (" + failure.message() + ")",
                                          NoJetStream{}, &failure));
  }
  if (s != NATS_OK) return base::Fail(JSError(s, code, "list the bus's JetStream streams"));
  return out;
}

bool Member(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

base::Result<StreamFound> FindStreamOn(natsConnection* nc, const std::vector<std::string>& subjects,
                                       std::chrono::milliseconds wait) {
  auto streams = ListStreams(nc, wait);
  if (!streams && base::As<NoJetStream>(streams.error()) != nullptr) {
    return base::Fail(streams.error().message() + "; durable delivery needs a JetStream stream that captures " +
                      JoinQuoted(subjects));
  }
  if (!streams) return base::Fail(streams.error());
  for (const auto& l : *streams) {
    // When several streams qualify, the first in the client's list order wins.
    if (CapturesAll(l, subjects)) return l.found;
  }
  return base::Fail("no JetStream stream captures " + JoinQuoted(subjects) +
                    "; durable delivery needs one (the platform creates it; see docs/DURABLE.md)");
}

base::Result<std::vector<std::string>> StreamsCapturing(Bus& bus, const std::vector<std::string>& subjects,
                                                        std::chrono::milliseconds wait) {
  return StreamsCapturingOn(bus.raw(), subjects, wait);
}

base::Result<std::vector<std::string>> StreamsCapturingOn(natsConnection* nc, const std::vector<std::string>& subjects,
                                                          std::chrono::milliseconds wait) {
  auto streams = ListStreams(nc, wait);
  if (!streams && base::As<NoJetStream>(streams.error()) != nullptr) return std::vector<std::string>{};
  if (!streams) return base::Fail(streams.error());
  std::vector<std::string> names;
  for (const auto& l : *streams) {
    if (CapturesAny(l, subjects)) names.push_back(l.found.Name);
  }
  return names;
}

bool IsJetStreamAck(std::string_view data) {
  // Spares parsing plain-text answers such as "test".
  if (data.empty() || data.front() != '{') return false;
  // With exceptions turned off, malformed text yields a discarded value, which the is_object test
  // rejects.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return false;
  auto stream = j.find("stream");
  if (stream == j.end() || !stream->is_string()) return false;
  auto seq = j.find("seq");
  auto error = j.find("error");
  // The parser holds -1 as a signed number and "7" as a string, so neither passes for a stored
  // sequence.
  const bool stored = seq != j.end() && seq->is_number_unsigned();
  const bool refused = error != j.end() && error->is_object();
  if (!stored && !refused) return false;
  // A peer's own answer might also carry "stream" and "seq"; one member outside this set, such as
  // "profile", shows it is not an acknowledgement.
  for (const auto& [key, value] : j.items()) {
    if (!Member(key, {"stream", "seq", "error", "duplicate", "domain"})) return false;
  }
  return true;
}

base::Result<std::optional<ConsumerFound>> FindConsumerOn(natsConnection* nc, const std::string& stream,
                                                          const std::string& name, std::chrono::milliseconds wait) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = wait.count();
  auto js = NewContext(nc, &o);
  if (!js) return base::Fail(js.error());
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_GetConsumerInfo(&ci, *js, stream.c_str(), name.c_str(), &o, &code);
  jsCtx_Destroy(*js);
  // NATS_NOT_FOUND alone could also mean the stream is missing, so the code decides. Only a
  // missing consumer is a successful, empty answer.
  if (s == NATS_NOT_FOUND && code == JSConsumerNotFoundErr) return std::optional<ConsumerFound>{};
  if (code == JSStreamNotFoundErr) {
    return base::Fail(base::Error::Record("stream " + base::Quote(stream) + " does not exist", StreamMissing{}));
  }
  if (s != NATS_OK) return base::Fail(JSError(s, code, "look up consumer " + base::Quote(name)));
  ConsumerFound f;
  f.Pending = ci->NumPending;
  f.AckPending = ci->NumAckPending;
  // The position in the stream, not the consumer's own count of deliveries.
  f.Delivered = ci->Delivered.Stream;
  if (ci->Config != nullptr) {
    // Without a config, Pull and Filter keep their defaults: true and "".
    f.Pull = ci->Config->DeliverSubject == nullptr || *ci->Config->DeliverSubject == '\0';
    if (ci->Config->FilterSubject != nullptr) f.Filter = ci->Config->FilterSubject;
  }
  jsConsumerInfo_Destroy(ci);
  return std::optional<ConsumerFound>(std::move(f));
}

}  // namespace mirn::natsbus
