#include "cmd/mirn-acp/bridge/outbound.hpp"

#include <fmt/format.h>

#include "common/ids/ids.hpp"
#include "common/logging/logging.hpp"
#include "internal/agent/bound.hpp"

namespace mirn::cmd {

namespace {

constexpr std::string_view kAuthorization = "Authorization";

// How long a publish waits for a refresh when no working token is left.
constexpr std::chrono::seconds kTokenWait{10};

// How long a turn waits for the stream to acknowledge its result.
constexpr std::chrono::seconds kResultAckWait{60};

// "Nats-Msg-Id: <26-character id>\r\n" in the header block of a durable message.
constexpr int64_t kMsgIDHeaderBytes = 11 + 2 + 26 + 2;

// "Bearer " and the user's current access token: one that still works is
// used while a due refresh runs elsewhere; with none, the refresh is awaited.
base::Status BearerValue(usersession::FileTokenSource& tokens, std::string& out) {
  auto token = tokens.CurrentToken(kTokenWait);
  if (!token) return base::Fail(base::Wrap(token.error(), "acquire bearer"));
  out.assign("Bearer ");
  out.append(token->AccessToken);
  return {};
}

}  // namespace

Outbound::Outbound(std::shared_ptr<natsbus::Bus> bus, std::shared_ptr<usersession::FileTokenSource> tokens)
    : bus_(std::move(bus)), tokens_(std::move(tokens)) {}

void Outbound::UseDurable(std::shared_ptr<natsbus::DurablePublisher> durable, std::shared_ptr<TurnJournal> journal) {
  durable_ = std::move(durable);
  journal_ = std::move(journal);
}

int64_t Outbound::messageLimit() const { return bus_->MaxPayload() - (durable_ ? kMsgIDHeaderBytes : 0); }

void Outbound::BlockRead() { block_.fetch_add(1, std::memory_order_relaxed); }

void Outbound::Idle() { bus_->FlushSoon(); }

void Outbound::FlushSoon() { bus_->FlushSoon(); }

std::unique_ptr<Outbound::streamBuffers> Outbound::takeBuffers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<streamBuffers>();
}

void Outbound::giveBack(std::unique_ptr<streamBuffers> b) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(std::move(b));
}

base::Status Outbound::refreshAuthorization(streamBuffers& b) {
  const uint64_t block = block_.load(std::memory_order_relaxed);
  if (b.block == block) return {};
  // The last token goes while a refresh runs elsewhere; only when none
  // works any more is the refresh awaited (bounded), as for a result: an
  // update is not dropped for a token that a moment's wait brings.
  if (auto st = BearerValue(*tokens_, b.authorization); !st) return st;
  // Asking the client takes its connection lock; once per block is enough
  // (it changes only when a reconnect lands on a server with another limit).
  b.maxPayload = messageLimit();
  b.block = block;
  return {};
}

base::Status Outbound::StreamedChunk(const Route& route, std::string_view text) {
  auto b = takeBuffers();
  base::Status st = refreshAuthorization(*b);
  if (st) {
    b->data.clear();
    b->id.clear();
    ids::AppendNew(b->id);
    acp::AppendChunkEnvelope(b->data, b->id, route.turnID, route.activityChannelID, text);
    st = streamEnvelope(route, acp::TypeUpdate, *b);
  }
  giveBack(std::move(b));
  return st;
}

base::Status Outbound::Streamed(const Route& route, acp::MessageType type, const acp::AnyPayload& payload,
                                bool cut_to_fit) {
  auto b = takeBuffers();
  base::Status st = refreshAuthorization(*b);
  if (st) {
    b->data.clear();
    b->id.clear();
    ids::AppendNew(b->id);
    st = acp::AppendEnvelope(b->data, b->id, route.turnID, route.activityChannelID, type, payload, "");
    if (const auto* update = std::get_if<acp::UpdatePayload>(&payload); st && cut_to_fit && update) {
      cutToFit(route, *update, *b);
    }
    if (st) st = streamEnvelope(route, type, *b);
  }
  giveBack(std::move(b));
  return st;
}

void Outbound::cutToFit(const Route& route, const acp::UpdatePayload& update, streamBuffers& b) {
  auto st = checkSize(b.data, b.authorization, b.maxPayload);
  if (st) return;
  const auto* big = base::As<payloadTooLarge>(st.error());
  // The envelope and the headers around the payload stay as they are.
  const int64_t around = big->size - int64_t(acp::ToJSON(update).size());
  if (around >= big->max) return;
  acp::UpdatePayload cut = update;
  if (!agent::BoundUpdate(cut, size_t(big->max - around))) return;  // streamEnvelope says it is too large
  std::string data;
  if (!acp::AppendEnvelope(data, b.id, route.turnID, route.activityChannelID, acp::TypeUpdate, cut, "")) return;
  logging::L().Warn(
      "update larger than the bus's maximum payload; its long texts cut",
      {logging::Str("conversation_id", route.convID), logging::Str("turn_id", route.turnID),
       logging::Str("kind", update.Kind), logging::Int("size", big->size), logging::Int("max_payload", big->max)});
  b.data = std::move(data);
}

base::Status Outbound::streamEnvelope(const Route& route, acp::MessageType type, streamBuffers& b) {
  if (auto st = checkSize(b.data, b.authorization, b.maxPayload); !st) {
    const auto* big = base::As<payloadTooLarge>(st.error());
    logging::L().Warn("update larger than the bus's maximum payload; not published",
                      {logging::Str("conversation_id", route.convID), logging::Str("turn_id", route.turnID),
                       logging::Int("size", big->size), logging::Int("max_payload", big->max)});
    return st;
  }
  if (auto st = send(route, b.id, b.data, b.authorization, false); !st) return st;
  if (type != acp::TypeUpdate) bus_->FlushSoon();
  return {};
}

base::Status Outbound::send(const Route& route, const std::string& id, std::string& data,
                            const std::string& authorization, bool releasing, uint64_t* order) {
  base::Status st;
  if (durable_) {
    // Waits while the window of unacknowledged messages is full.
    auto placed = durable_->Publish({}, route.resultSubject, data, kAuthorization, authorization, id);
    if (!placed) {
      st = base::Fail(placed.error());
    } else if (order != nullptr) {
      *order = *placed;
    }
    if (st && releasing) std::string().swap(data);
  } else if (releasing) {
    st = bus_->PublishCoreReleasing({}, route.resultSubject, data, kAuthorization, authorization);
  } else {
    st = bus_->PublishCore({}, route.resultSubject, data, kAuthorization, authorization);
  }
  if (!st) return base::Fail(base::Wrap(st.error(), "publish " + route.resultSubject));
  return {};
}

base::Status Outbound::Publish(const Route& route, acp::MessageType type, acp::AnyPayload payload,
                               const std::string& error_text) {
  std::string authorization;
  if (auto st = BearerValue(*tokens_, authorization); !st) return st;
  std::string data;
  if (const auto* result = std::get_if<acp::ResultPayload>(&payload)) data.reserve(result->Answer.size() + 256);
  const std::string id = ids::New();
  if (auto st = acp::AppendEnvelope(data, id, route.turnID, route.activityChannelID, type, payload, error_text); !st) {
    return st;
  }
  // A result carries the whole answer: let it go before the client copies the message.
  payload = std::monostate{};
  if (auto st = checkSize(data, authorization, messageLimit()); !st) return st;
  uint64_t order = 0;
  if (auto st = send(route, id, data, authorization, true, &order); !st) return st;
  bus_->FlushSoon();
  if (durable_ && type == acp::TypeResult) return confirmResult(route, order);
  return {};
}

base::Status Outbound::confirmResult(const Route& route, uint64_t order) {
  // The turn is finished only when the stream holds its result.
  if (!durable_->WaitAcked(base::Context::Background(), order, base::Clock::now() + kResultAckWait)) {
    return base::Fail(fmt::format("publish {}: the stream did not acknowledge the result within {} s",
                                  route.resultSubject, kResultAckWait.count()));
  }
  if (journal_) {
    if (auto st = journal_->End(route.turnID); !st) {
      logging::L().Error("turn journal write failed",
                         {logging::Str("turn_id", route.turnID), logging::Err(st.error())});
    }
  }
  return {};
}

base::Status Outbound::PublishFailure(const Route& route, std::string error_text) {
  auto st = Publish(route, acp::TypeResult, std::monostate{}, error_text);
  const auto* big = st ? nullptr : base::As<payloadTooLarge>(st.error());
  if (big == nullptr) return st;
  // Escaping can only grow the text: cutting the excess (and a margin for
  // the note) from the raw text makes it fit.
  int64_t keep = int64_t(error_text.size()) - (big->size - big->max) - 64;
  if (keep < 0) keep = 0;
  size_t cut = size_t(keep);
  while (cut > 0 && (static_cast<unsigned char>(error_text[cut]) & 0xC0) == 0x80) --cut;
  error_text = fmt::format("{} … (cut to fit the bus)", std::string_view(error_text).substr(0, cut));
  return Publish(route, acp::TypeResult, std::monostate{}, error_text);
}

base::Status Outbound::checkSize(std::string_view data, std::string_view authorization, int64_t max) {
  // The message as the server counts it: the payload and the header block
  // "NATS/1.0\r\n" "Authorization: <value>\r\n" "\r\n".
  int64_t size = int64_t(data.size() + 10 + kAuthorization.size() + 2 + authorization.size() + 4);
  if (size <= max) return {};
  return base::Fail(
      base::Error::Record(fmt::format("message of {} bytes exceeds the bus's maximum payload of {} bytes", size, max),
                          payloadTooLarge{size, max}));
}

}  // namespace mirn::cmd
