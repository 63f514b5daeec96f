/*
 * Creates, inspects, deletes and reads back JetStream streams for tests through the NATS C client,
 * and checks the order of what was stored. Each function that talks to the server takes its own
 * JetStream context from the bus's connection and destroys it before it returns, so the calls
 * share nothing but that connection. With a null context the void functions stop at ASSERT_NE, and
 * those that return a value give an empty one. StreamOrderFault works on plain positions and needs
 * no server.
 */
#include "tests/support/jetstream.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <thread>

namespace mirn::testsupport {

namespace {

// The caller owns the returned context and must destroy it. EXPECT_EQ records a failure without
// leaving the function, so null can come back and has to be checked for.
jsCtx* Context(natsbus::Bus& bus) {
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, bus.raw(), nullptr);
  EXPECT_EQ(s, NATS_OK) << natsStatus_GetText(s);
  return js;
}

}  // namespace

std::vector<std::string> JetStreamArgs(const std::string& store_dir) { return {"-js", "-sd", store_dir}; }

void AddStream(natsbus::Bus& bus, const std::string& name, const std::vector<std::string>& subjects, int replicas) {
  jsCtx* js = Context(bus);
  ASSERT_NE(js, nullptr);
  // These pointers borrow the strings of `subjects`, so both vectors must stay unchanged until the
  // last js_AddStream below.
  std::vector<const char*> subs;
  for (const auto& s : subjects) subs.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subs.data();
  cfg.SubjectsLen = int(subs.size());
  cfg.Storage = js_FileStorage;
  cfg.Replicas = replicas;
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = 10000;  // a cluster elects the stream's leader first
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_AddStream(&si, js, &cfg, &o, &code);
  // A cluster that has just started may not know its JetStream peers yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only errors that a starting cluster can outgrow are tried again; any other ends the loop at
  // once. The deadline is checked before a try, so the last one may overrun the 30 s by its own
  // wait.
  while (s != NATS_OK && (code == JSClusterNoPeersErr || code == JSClusterNotAvailErr || s == NATS_TIMEOUT) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Cleared so that the code of an earlier try can neither keep the loop going nor appear in the
    // failure text.
    code = jsErrCode(0);
    s = js_AddStream(&si, js, &cfg, &o, &code);
  }
  // EXPECT rather than ASSERT, so that the info and the context are still freed after a failure.
  EXPECT_EQ(s, NATS_OK) << "add stream " << name << ": " << natsStatus_GetText(s) << " (" << int(code) << ") "
                        << nats_GetLastError(nullptr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
}

void DeleteStream(natsbus::Bus& bus, const std::string& name) {
  jsCtx* js = Context(bus);
  ASSERT_NE(js, nullptr);
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_DeleteStream(js, name.c_str(), nullptr, &code);
  EXPECT_EQ(s, NATS_OK) << "delete stream " << name << ": " << natsStatus_GetText(s) << " (" << int(code) << ")";
  jsCtx_Destroy(js);
}

void DeleteConsumer(natsbus::Bus& bus, const std::string& stream, const std::string& consumer) {
  jsCtx* js = Context(bus);
  ASSERT_NE(js, nullptr);
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_DeleteConsumer(js, stream.c_str(), consumer.c_str(), nullptr, &code);
  EXPECT_EQ(s, NATS_OK) << "delete consumer " << consumer << ": " << natsStatus_GetText(s) << " (" << int(code) << ")";
  jsCtx_Destroy(js);
}

// Any failure counts as not found, a timeout included, so false alone does not prove that the
// consumer is gone.
bool HasConsumer(natsbus::Bus& bus, const std::string& stream, const std::string& consumer) {
  jsCtx* js = Context(bus);
  if (js == nullptr) return false;
  jsConsumerInfo* ci = nullptr;
  const bool found = js_GetConsumerInfo(&ci, js, stream.c_str(), consumer.c_str(), nullptr, nullptr) == NATS_OK;
  if (ci != nullptr) jsConsumerInfo_Destroy(ci);
  jsCtx_Destroy(js);
  return found;
}

std::string StreamLeader(natsbus::Bus& bus, const std::string& name) {
  jsCtx* js = Context(bus);
  if (js == nullptr) return "";
  jsStreamInfo* si = nullptr;
  std::string leader;
  if (js_GetStreamInfo(&si, js, name.c_str(), nullptr, nullptr) == NATS_OK && si != nullptr) {
    // A server outside a cluster reports no cluster part. The name is copied because it belongs to
    // `si`, which is destroyed next.
    if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) leader = si->Cluster->Leader;
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return leader;
}

uint64_t StreamMessages(natsbus::Bus& bus, const std::string& name) {
  jsCtx* js = Context(bus);
  if (js == nullptr) return 0;
  jsStreamInfo* si = nullptr;
  uint64_t n = 0;
  if (js_GetStreamInfo(&si, js, name.c_str(), nullptr, nullptr) == NATS_OK && si != nullptr) {
    n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
  }
  jsCtx_Destroy(js);
  return n;
}

// `bound` covers the subscribing as well as the reading. `done` is asked before the first fetch,
// so it must cope with an empty vector, and if it holds for that nothing is read.
std::vector<Stored> ReadStream(natsbus::Bus& bus, const std::string& name, const std::string& filter, uint64_t from,
                               const std::function<bool(const std::vector<Stored>&)>& done,
                               std::chrono::milliseconds bound) {
  std::vector<Stored> out;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  jsCtx* js = Context(bus);
  if (js == nullptr) return out;
  // An ephemeral pull consumer from `from` on, read in batches.
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = name.c_str();
  so.Config.DeliverPolicy = js_DeliverByStartSequence;
  so.Config.OptStartSeq = from;
  so.Config.AckPolicy = js_AckNone;
  so.Config.FilterSubject = filter.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode code = jsErrCode(0);
  natsStatus s = js_PullSubscribe(&sub, js, filter.c_str(), nullptr, nullptr, &so, &code);
  // A cluster that lost a server answers once it has elected new leaders.
  while (s == NATS_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
    code = jsErrCode(0);
    s = js_PullSubscribe(&sub, js, filter.c_str(), nullptr, nullptr, &so, &code);
  }
  EXPECT_EQ(s, NATS_OK) << "subscribe to stream " << name << ": " << natsStatus_GetText(s) << " (" << int(code) << ")";
  while (s == NATS_OK && !done(out) && std::chrono::steady_clock::now() < deadline) {
    natsMsgList list{nullptr, 0};
    // The wait of 200 ms lets an idle stream come back to the deadline check. A failed fetch is
    // simply tried again until then.
    if (natsSubscription_Fetch(&list, sub, 256, 200, nullptr) != NATS_OK) continue;
    // Messages of the batch after the one that satisfies `done` are dropped, so the result ends
    // exactly there.
    for (int i = 0; i < list.Count && !done(out); ++i) {
      natsMsg* m = list.Msgs[i];
      Stored st;
      jsMsgMetaData* meta = nullptr;
      // A message without readable metadata is kept, with sequence 0.
      if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
        st.seq = meta->Sequence.Stream;
        jsMsgMetaData_Destroy(meta);
      }
      st.subject = natsMsg_GetSubject(m);
      // The last argument turns exceptions off: a payload that is not JSON becomes a discarded
      // value instead of ending the read.
      st.envelope =
          nlohmann::json::parse(std::string(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m))), nullptr, false);
      out.push_back(std::move(st));
    }
    // Destroys the messages along with the list, so whatever is kept must have been copied by now.
    natsMsgList_Destroy(&list);
  }
  if (sub != nullptr) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  jsCtx_Destroy(js);
  return out;
}

std::string StreamOrderFault(const std::vector<size_t>& got, size_t n, size_t max_early) {
  if (got.size() != n) return "holds " + std::to_string(got.size()) + " messages, not " + std::to_string(n);
  // Once this check passes, `got` holds each of 0 to n-1 exactly once. The steps below rely on
  // that: the first position out of place can then only be a later one that came early.
  std::vector<bool> seen(n, false);
  for (size_t p : got) {
    if (p >= n || seen[p]) return "position " + std::to_string(p) + " is stored twice or is no message";
    seen[p] = true;
  }
  size_t i = 0;
  while (i < n && got[i] == i) ++i;
  if (i == n) return "";
  // An early run: consecutive positions from got[i] on …
  const size_t early_from = got[i];
  size_t j = i;
  while (j < n && got[j] == early_from + (j - i)) ++j;
  const size_t early = j - i;
  if (early > max_early) {
    return "positions " + std::to_string(early_from) + " to " + std::to_string(early_from + early - 1) +
           " were stored ahead of " + std::to_string(i) + ": more than the client's write buffer holds (" +
           std::to_string(max_early) + ")";
  }
  // … and then everything else in order.
  size_t want = i;
  // `want` counts up from the gap and jumps over the early run when it reaches it. For 0 1 4 5 2 3
  // 6 the run is 4 5, found at i = 2; the rest must be 2, 3 and then, since 4 is early_from, 4 + 2
  // = 6.
  for (size_t k = j; k < n; ++k, ++want) {
    if (want == early_from) want += early;
    if (got[k] != want) {
      return "stored out of order at " + std::to_string(k) + ": position " + std::to_string(got[k]) + " where " +
             std::to_string(want) + " belongs";
    }
  }
  return "";
}

}  // namespace mirn::testsupport
