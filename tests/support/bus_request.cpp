#include "tests/support/bus_request.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <memory>

#include "common/natsbus/handles.hpp"

namespace mirn::testsupport {

namespace {

using SubPtr = natsbus::SubscriptionPtr;

struct InboxDeleter {
  void operator()(natsInbox* i) const { natsInbox_Destroy(i); }
};

// An empty message with a status header is the server's "no responders".
bool NoResponders(natsMsg* m) { return natsMsg_GetDataLength(m) == 0 && natsMsg_IsNoResponders(m); }

std::string Data(natsMsg* m) { return std::string(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m))); }

// A subscription on a new inbox, and the request sent to it.
SubPtr Ask(natsConnection* nc, const std::string& subject, const std::string& body) {
  natsInbox* raw = nullptr;
  if (natsInbox_Create(&raw) != NATS_OK) return nullptr;
  std::unique_ptr<natsInbox, InboxDeleter> inbox(raw);
  natsSubscription* sub = nullptr;
  if (natsConnection_SubscribeSync(&sub, nc, inbox.get()) != NATS_OK) return nullptr;
  SubPtr owned(sub);
  if (natsConnection_PublishRequestString(nc, subject.c_str(), inbox.get(), body.c_str()) != NATS_OK) return nullptr;
  return owned;
}

}  // namespace

std::vector<std::string> GatherAnswers(const std::string& url, const std::string& subject, size_t want,
                                       std::chrono::milliseconds bound, const std::string& body) {
  std::vector<std::string> answers;
  natsConnection* raw = nullptr;
  if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK) return answers;
  natsbus::ConnectionPtr nc(raw);
  SubPtr first = Ask(nc.get(), subject, body);
  SubPtr marker = first ? Ask(nc.get(), subject, body) : nullptr;
  if (!marker || natsConnection_Flush(nc.get()) != NATS_OK) return answers;

  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t marked = 0;
  while (marked < std::max<size_t>(want, 1)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, marker.get(), int64_t(left.count())) != NATS_OK) break;
    const bool nobody = NoResponders(m);
    natsMsg_Destroy(m);
    if (nobody) break;
    ++marked;
  }
  // Every answer to the first request is queued by now: take them without waiting.
  while (true) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, first.get(), 1) != NATS_OK) break;
    if (!NoResponders(m)) answers.push_back(Data(m));
    natsMsg_Destroy(m);
  }
  return answers;
}

}  // namespace mirn::testsupport
