// The bus checks of doctor: the connection, the server, the permissions of
// the bridge's subjects, and whether a bridge of this profile is running.
#include "cmd/mirn-acp/doctor/bus.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "cmd/mirn-acp/doctor/checks.hpp"
#include "common/acp/types.hpp"
#include "common/base/path.hpp"
#include "common/base/text.hpp"
#include "common/natsbus/handles.hpp"
#include "common/natsbus/jetstream.hpp"
#include "common/natsbus/options.hpp"
#include "common/natsbus/subjects.hpp"
#include "common/natsbus/urls.hpp"

namespace mirn::cmd::doctor {

using Millis = std::chrono::milliseconds;

namespace {

// The bound of one permission probe. Subscribe and publish are probed one after the other, so
// together they flush for at most about 4 seconds.
constexpr Millis kFlushLimit{2000};

// The string member `key` of `obj`, or "" when it is absent or not a string.
std::string StringMember(const nlohmann::json& obj, const char* key) {
  // Also covers a value of the wrong type: {"version": 2} gives "", where a plain
  // get<std::string>() would throw.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// host and port of one server URL: "nats://u:p@h:4222", "tls://[::1]:4222",
// "h" (port 4222). The host holds no '@': the user information ends at
// the last one.
bool HostPort(std::string u, std::string& host, std::string& port) {
  if (auto p = u.find("://"); p != std::string::npos) u = u.substr(p + 3);
  if (auto p = u.rfind('@'); p != std::string::npos) u = u.substr(p + 1);
  if (auto p = u.find('/'); p != std::string::npos) u = u.substr(0, p);
  port = "4222";
  // An IPv6 address holds colons itself, so the port is looked for only behind the closing
  // bracket: "[::1]:4223" gives "::1" and "4223", while "[::1]" keeps the default port.
  if (!u.empty() && u.front() == '[') {
    auto close = u.find(']');
    if (close == std::string::npos) return false;
    host = u.substr(1, close - 1);
    if (close + 1 < u.size() && u[close + 1] == ':') port = u.substr(close + 2);
  } else if (auto p = u.rfind(':'); p != std::string::npos) {
    host = u.substr(0, p);
    port = u.substr(p + 1);
  } else {
    host = u;
  }
  // A colon with nothing behind it, as in "h:", leaves the port empty and is refused, not replaced
  // by the default.
  return !host.empty() && !port.empty();
}

// Sorts a failed connection into the causes for which checkBus has separate advice. A status that
// is clear by itself decides alone; the three that break out of the switch are ambiguous, and for
// them the error text is searched.
ConnectFailure::Cause CauseOf(natsStatus s, const std::string& text) {
  switch (s) {
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED: return ConnectFailure::Cause::Refused;
    case NATS_SSL_ERROR:
    case NATS_SECURE_CONNECTION_WANTED:
    case NATS_SECURE_CONNECTION_REQUIRED: return ConnectFailure::Cause::TLS;
    case NATS_PROTOCOL_ERROR: return ConnectFailure::Cause::Protocol;
    case NATS_NO_SERVER:
    case NATS_TIMEOUT:
    case NATS_IO_ERROR: break;
    default: return ConnectFailure::Cause::Other;
  }
  // The client reports a refusal by the server as "no server" when every
  // server of the pool refused: the server's own words tell.
  const std::string lower = base::AsciiLower(text);
  // The text is in lower case here, so the words sought must be too. Refusal is tested before TLS:
  // a message that mentions both counts as refused.
  if (lower.find("authorization violation") != std::string::npos || lower.find("authentication") != std::string::npos) {
    return ConnectFailure::Cause::Refused;
  }
  if (lower.find("tls") != std::string::npos || lower.find("ssl") != std::string::npos) {
    return ConnectFailure::Cause::TLS;
  }
  return ConnectFailure::Cause::Unreachable;
}

// The time left until `deadline`, at least 1 ms.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so 0.4 ms would become 0, and a deadline already past gives a
  // negative number, which poll takes as "wait without limit". Because of the floor of 1, a caller
  // that loops has to check the clock itself.
  auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

// Finds the holder of the flock on `path` in /proc/locks without touching
// the lock itself: 0 when nobody holds it, -1 when it cannot be told.
long LockHolder(const std::string& path) {
  struct stat s {};
  // A lock file that cannot be looked up is reported as held by nobody, which is the normal state
  // before the first serve of a profile.
  if (stat(path.c_str(), &s) != 0) return 0;
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  // Built the way /proc/locks writes it: device numbers in two-digit hex, inode in decimal. Device
  // 8:1 with inode 1234 gives "08:01:1234". Comparing the file's identity and not its path is
  // needed because the table holds no paths.
  const std::string id =
      fmt::format("{:02x}:{:02x}:{}", major(s.st_dev), minor(s.st_dev), static_cast<unsigned long>(s.st_ino));
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; blocked waiters carry "->".
    std::istringstream in(line);
    std::string num, kind, mode, rw, pid, where;
    in >> num >> kind;
    // In a waiter's row the arrow stands where the kind would be and moves the later columns by
    // one. Skipping it keeps a process that merely waits for the lock from being named as its
    // holder.
    if (kind == "->") continue;
    in >> mode >> rw >> pid >> where;
    if (kind == "FLOCK" && where == id) return std::strtol(pid.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

// Opens a plain TCP connection of its own and reads the first line, since a NATS server speaks
// first; nothing is sent. `limit` is shared by all the addresses of the host. The name lookup is
// not cut short by it, but the time it takes counts.
base::Result<ServerGreeting> ReadGreeting(const std::string& url, Millis limit) {
  std::string host, port;
  if (!HostPort(url, host, port)) {
    // Redacted because the URL may carry a user and password, and this text goes into the report.
    return base::Fail("cannot read a server address in " + base::Quote(natsbus::Redact(url)));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::string last_error = "no address";
  std::string line;
  // Tries the addresses in turn until one yields a line. When none does, `last_error` holds what
  // was noted last, and that is what the caller gets to see.
  for (addrinfo* ai = res; ai && line.empty(); ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // On a non-blocking socket EINPROGRESS is the usual result, not a failure. If the connection
    // then fails, poll reports the socket as ready and read returns the error.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last_error = strerror(errno);
      close(fd);
      continue;
    }
    std::string buf;
    // The cap stops a peer that sends without ever ending the line. It is tested before each read
    // of up to 4096 bytes, so the buffer can end slightly above 64 KiB.
    while (buf.find('\n') == std::string::npos && buf.size() < 64 * 1024) {
      pollfd p{fd, POLLIN, 0};
      // The clock is tested as well as poll's result: the timeout is never below 1 ms, so a peer
      // that trickles bytes could otherwise keep the loop going past the deadline.
      if (poll(&p, 1, MillisLeft(deadline)) <= 0 || std::chrono::steady_clock::now() >= deadline) {
        last_error = "no greeting in time";
        break;
      }
      char chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        last_error = n == 0 ? "closed before the greeting" : strerror(errno);
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (auto nl = buf.find('\n'); nl != std::string::npos) line = buf.substr(0, nl);
  }
  freeaddrinfo(res);
  if (line.empty()) return base::Fail(fmt::format("{}:{}: {}", host, port, last_error));
  if (line.rfind("INFO ", 0) != 0) return base::Fail("the server's greeting is not INFO");
  // With exceptions turned off, a parse failure gives a discarded value. That is no object either,
  // so the single test below covers broken JSON as well as JSON of another kind.
  auto info = nlohmann::json::parse(line.substr(5), nullptr, false);
  if (!info.is_object()) return base::Fail("the server's INFO is not JSON");
  ServerGreeting g;
  g.name = StringMember(info, "server_name");
  g.version = StringMember(info, "version");
  return g;
}

// ---- BusProbe ----

struct BusProbe::Handle {
  // Owns both client objects. Either may be null, as Connect fills them one after the other and
  // can return in between; the destructor then releases just what exists, the connection before
  // its options.
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  ~Handle() {
    if (nc) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    if (opts) natsOptions_Destroy(opts);
  }
};

// Defined here because Handle is complete only in this file, and the unique_ptr that owns it needs
// the full type to delete it.
BusProbe::~BusProbe() = default;

base::Result<std::shared_ptr<BusProbe>> BusProbe::Connect(const std::string& url, const std::string& name, Millis limit,
                                                          const std::string& credentials) {
  const std::string prefix = "connect " + base::Quote(natsbus::Redact(url)) + ": ";
  natsbus::Config cfg;
  cfg.URL = url;
  cfg.Name = name;
  cfg.Credentials = credentials;
  auto opts = natsbus::ClientOptions(natsbus::WithDefaults(cfg));
  if (!opts) return base::Fail(base::Error::Record(prefix + opts.error().message(), ConnectFailure{}));
  std::shared_ptr<BusProbe> p(new BusProbe());
  p->h_ = std::make_unique<Handle>();
  // From here on the Handle owns the options, so the failure return below frees them along with
  // the probe.
  p->h_->opts = opts->release();
  natsStatus s = natsOptions_SetTimeout(p->h_->opts, static_cast<int64_t>(limit.count()));
  // The probe is for a short check: a lost connection should show up as an error and not be
  // retried in the background. Each setter runs only while the status is still good, so the first
  // failure is the one reported.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(p->h_->opts, false);
  if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(p->h_->opts, 1024);
  if (s == NATS_OK) s = natsConnection_Connect(&p->h_->nc, p->h_->opts);
  if (s != NATS_OK) {
    const std::string text = natsbus::StatusError(s).message();
    // The cause travels in the error as a record, next to the readable text, so that checkBus can
    // choose its advice without reading the message.
    return base::Fail(base::Error::Record(prefix + text, ConnectFailure{CauseOf(s, text)}));
  }
  return p;
}

std::string BusProbe::ConnectedURL() const {
  char buf[512] = {};
  if (natsConnection_GetConnectedUrl(h_->nc, buf, sizeof buf) != NATS_OK) return "";
  return buf;
}

// Tells whether the server accepted what was just sent. The client's own calls succeed before the
// server has judged them, so a flush, which waits for the server's answer, is used as a barrier.
// `kind` is the word the server uses in its refusal, "Subscription" or "Publish"; it keeps a
// refusal of the other kind from being taken for this one.
base::Status BusProbe::verdict(const char* kind, Millis limit) {
  natsStatus s = natsConnection_FlushTimeout(h_->nc, static_cast<int64_t>(limit.count()));
  const char* text = nullptr;
  natsStatus last = natsConnection_GetLastError(h_->nc, &text);
  std::string t = text ? text : "";
  // The server's refusal ("Permissions Violation for Subscription to ...")
  // arrives before the answer to the flush.
  if (last == NATS_NOT_PERMITTED && t.find(kind) != std::string::npos) return base::Fail(t);
  // Looked at after the refusal, which says more. Without an answer to the flush nothing is
  // proven, so this counts as a failure too.
  if (s != NATS_OK) return base::Fail(natsbus::StatusError(s));
  return {};
}

base::Status BusProbe::MaySubscribe(const std::string& subject, Millis limit) {
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, h_->nc, subject.c_str());
  if (s != NATS_OK) return base::Fail(natsbus::StatusError(s));
  // The subscription is kept until the verdict is in. It belongs to no queue group, so a bridge
  // subscribed to the same subject still gets its messages.
  auto st = verdict("Subscription", limit);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return st;
}

base::Status BusProbe::MayPublish(const std::string& subject, Millis limit) {
  // This really sends an empty message, so the subject has to be one where that does no harm;
  // checkBus uses a conversation id made up for the purpose.
  natsStatus s = natsConnection_PublishString(h_->nc, subject.c_str(), "");
  if (s != NATS_OK) return base::Fail(natsbus::StatusError(s));
  return verdict("Publish", limit);
}

// Done by hand with an inbox, not with the client's own request call, because the first reply may
// be a JetStream acknowledgement. Such a reply is noted and the wait goes on for a real answer
// until the limit is reached.
base::Result<std::string> BusProbe::Request(const std::string& subject, Millis limit) {
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  natsSubscription* sub = nullptr;
  // The inbox is subscribed to before the request goes out; the other way round, a quick answer
  // could arrive with nobody listening.
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, h_->nc, inbox);
  if (s == NATS_OK) s = natsConnection_PublishRequestString(h_->nc, subject.c_str(), inbox, "");
  if (s == NATS_OK) s = natsConnection_Flush(h_->nc);
  // Taken after the flush, so the limit covers the wait for the answer and not the sending.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> answer;
  bool stored = false;  // a JetStream stream acknowledged the request
  bool no_one = false;  // the server says no one subscribes
  while (s == NATS_OK && !answer && !no_one && std::chrono::steady_clock::now() < deadline) {
    natsMsg* m = nullptr;
    const natsStatus n = natsSubscription_NextMsg(&m, sub, MillisLeft(deadline));
    // The notice that nobody subscribes can come as this status or as a message, which is tested
    // below. Both end the wait at once, without using up the limit.
    if (n == NATS_NO_RESPONDERS) no_one = true;  // the client hands the server's notice over as a status
    if (n != NATS_OK) break;                     // else the time is up
    std::string data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    if (natsMsg_IsNoResponders(m)) {
      no_one = true;
    } else if (natsbus::IsJetStreamAck(data)) {
      // A stream that captures the subject stored the request; that is no answer.
      stored = true;
    } else {
      answer = std::move(data);
    }
    natsMsg_Destroy(m);
  }
  if (sub) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  natsInbox_Destroy(inbox);
  // The order settles what is reported when several things happened: a client error first, then an
  // answer, even if a stream also stored the request. The two timeouts differ only in their text.
  if (s != NATS_OK) return base::Fail(natsbus::StatusError(s));
  if (answer) return *answer;
  if (no_one) return base::Fail("nobody answers");
  if (stored)
    return base::Fail(fmt::format("no answer within {} ms (a JetStream stream stored the request)", limit.count()));
  return base::Fail(fmt::format("no answer within {} ms", limit.count()));
}

base::Result<natsbus::StreamFound> BusProbe::StreamFor(const std::vector<std::string>& subjects, Millis limit) {
  return natsbus::FindStreamOn(h_->nc, subjects, limit);
}

base::Result<std::vector<std::string>> BusProbe::StreamsCapturing(const std::vector<std::string>& subjects,
                                                                  Millis limit) {
  return natsbus::StreamsCapturingOn(h_->nc, subjects, limit);
}

base::Result<std::optional<natsbus::ConsumerFound>> BusProbe::Consumer(const std::string& stream,
                                                                       const std::string& name, Millis limit) {
  return natsbus::FindConsumerOn(h_->nc, stream, name, limit);
}

// Unlike Request, this does not stop at the first answer but collects until the window closes,
// since several bridges may reply. No answers at all is a success with an empty list; only a
// failure to send is an error.
base::Result<std::vector<std::string>> BusProbe::Gather(const std::string& subject, Millis window) {
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  natsSubscription* sub = nullptr;
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, h_->nc, inbox);
  if (s == NATS_OK) s = natsConnection_PublishRequestString(h_->nc, subject.c_str(), inbox, "");
  if (s == NATS_OK) s = natsConnection_Flush(h_->nc);
  std::vector<std::string> answers;
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (s == NATS_OK && std::chrono::steady_clock::now() < deadline) {
    natsMsg* m = nullptr;
    natsStatus n = natsSubscription_NextMsg(&m, sub, MillisLeft(deadline));
    // A "no responders" status ends the loop here too, so with nobody subscribed the call can
    // return well before the window is over.
    if (n != NATS_OK) break;  // the window ended
    // An empty message with a status header is the "no responders" notice;
    // a stream that captures the subject answers with its acknowledgement.
    std::string data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    if (!data.empty() && !natsbus::IsJetStreamAck(data)) answers.push_back(std::move(data));
    natsMsg_Destroy(m);
  }
  if (sub) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  natsInbox_Destroy(inbox);
  if (s != NATS_OK) return base::Fail(natsbus::StatusError(s));
  return answers;
}

// ---- the checks ----

void checkBus(State& st, Report& r) {
  if (!st.session || !st.cfg) {
    r.Skip("bus", "skipped: no usable session or configuration");
    r.Skip("bus permissions", "skipped");
    return;
  }
  const std::string& url = st.session->NATSURL;
  if (url.empty()) {
    r.Fail("bus", "the session has no nats_url", "run `mirn login` again", "bus");
    r.Skip("bus permissions", "skipped: no connection");
    return;
  }
  auto probe = BusProbe::Connect(url, "mirn-acp-doctor", kCheckLimit, st.cfg->NATSCredentials);
  if (!probe) {
    const ConnectFailure* why = base::As<ConnectFailure>(probe.error());
    // An error that carries no ConnectFailure record is treated as Other, so the report gets a
    // line in each case.
    switch (why != nullptr ? why->cause : ConnectFailure::Cause::Other) {
      case ConnectFailure::Cause::Refused:
        r.Fail("bus", probe.error().message(),
               "the bus refused the credentials of nats_url: check the user and password (or token) in the "
               "session file, or run `mirn login` again",
               "bus-credentials");
        break;
      case ConnectFailure::Cause::TLS:
        r.Fail("bus", probe.error().message(),
               "TLS with the bus failed: the server's certificate must be trusted here (the system's store, or "
               "SSL_CERT_FILE) and name the host of nats_url, and tls:// must match a server that speaks TLS",
               "bus-tls");
        break;
      case ConnectFailure::Cause::Protocol:
        r.Fail("bus", probe.error().message(),
               "something answered at nats_url, but not as a NATS server does: check that it names the bus", "bus");
        break;
      case ConnectFailure::Cause::Unreachable:
        r.Fail("bus", probe.error().message(),
               "check the servers of nats_url in the session file and that the bus is reachable from here", "bus");
        break;
      case ConnectFailure::Cause::Other:
        r.Fail("bus", probe.error().message(), "check nats_url in the session file", "bus");
        break;
    }
    r.Skip("bus permissions", "skipped: no connection");
    return;
  }
  // Kept in the state because checkDelivery and checkRunning work over this same connection. The
  // returns above leave it unset, and checkRunning tests for that, so this check has to run before
  // it.
  st.bus = *probe;
  // The server the connection reached (one of a pool, or one the cluster
  // named), and what that very server says about itself.
  const std::string reached = st.bus->ConnectedURL();
  std::string server = "server version unknown";
  // Only adds detail to the line: when the greeting cannot be read, the check still passes, as the
  // connection itself has been made.
  if (auto g = ReadGreeting(reached, kCheckLimit)) {
    server = fmt::format("nats-server {}{}", g->version.empty() ? "?" : Shown(g->version),
                         g->name.empty() ? "" : " (" + Shown(g->name) + ")");
  }
  r.Pass("bus", fmt::format("connected to {}, {}", natsbus::Redact(reached), server));

  const std::string input = natsbus::InputSubject(st.session->UserID, st.cfg->BridgeID);
  // A conversation id no conversation has, so the platform can drop it.
  const std::string result = natsbus::ResultSubject(st.session->UserID, st.cfg->BridgeID, "doctor");
  // A failed probe ends the check, so delivery is looked at only for an account that passed both.
  if (auto sub = st.bus->MaySubscribe(input, kFlushLimit); !sub) {
    r.Fail("bus permissions", "subscribe " + base::Quote(input) + ": " + sub.error().message(),
           "the bus account must allow subscribing to the bridge's input subject", "bus-permissions");
    return;
  }
  if (auto pub = st.bus->MayPublish(result, kFlushLimit); !pub) {
    r.Fail("bus permissions", "publish " + base::Quote(result) + ": " + pub.error().message(),
           "the bus account must allow publishing on the bridge's result subjects", "bus-permissions");
    return;
  }
  r.Pass("bus permissions", fmt::format("may subscribe to {} and publish to {}", input, result));
  checkDelivery(st, r);
}

namespace {

// The stream subject doctor advises: the input and result subjects of the
// user's bridges are its only subjects of six tokens (ping has five,
// discover four). One subject, so that a client's consumer filtered to one
// conversation (mirn.acp.<user>.<bridge>.<conversation>.*) is a subset of
// it, as nats-server 2.9 requires of a filter.
std::string AdvisedSubject(const std::string& user) { return fmt::format("\"mirn.acp.{}.*.*.*\"", user); }

}  // namespace

// Needs session, configuration and bus to be set, which checkBus has made sure of before calling.
// It goes from the stream to the bridge's consumer and stops at the first problem, so the report
// gets a single delivery line.
void checkDelivery(State& st, Report& r) {
  if (st.cfg->Delivery != config::DeliveryMode::Durable) {
    r.Pass("delivery", "core: at most once, nothing stored (set delivery: durable for JetStream)");
    return;
  }
  const std::string& user = st.session->UserID;
  const auto subjects = natsbus::DurableSubjects(user, st.cfg->BridgeID);
  auto stream = st.bus->StreamFor(subjects, kCheckLimit);
  if (!stream) {
    r.Fail("delivery", "durable: " + stream.error().message(),
           fmt::format(
               "the platform must create a JetStream stream that captures {} and {}, for instance one on the subject "
               "{} with file storage and a duplicate window of at least 2 minutes",
               subjects[0], subjects[1], AdvisedSubject(user)),
           "durable-delivery");
    return;
  }
  const std::string stream_text =
      fmt::format("stream {} ({} replica{})", stream->Name, stream->Replicas, stream->Replicas == 1 ? "" : "s");

  // A stream on the ping or discover subject answers those requests itself.
  const std::vector<std::string> requests = {natsbus::PingSubject(user, st.cfg->BridgeID),
                                             natsbus::DiscoverSubject(user)};
  // Just a lookup that succeeds and finds something fails the check; if the lookup itself fails,
  // the check goes on to the consumer.
  if (auto capturing = st.bus->StreamsCapturing(requests, kCheckLimit); capturing && !capturing->empty()) {
    std::string names;
    for (const auto& n : *capturing) names += (names.empty() ? "" : ", ") + n;
    r.Fail("delivery",
           fmt::format("durable: stream {} captures {} or {}: it stores every ping and discover request and answers "
                       "it with its acknowledgement, as if a bridge did",
                       names, requests[0], requests[1]),
           fmt::format("give the stream the bridges' input and result subjects only, for instance {}",
                       AdvisedSubject(user)),
           "durable-delivery");
    return;
  }

  // The bridge's consumer, as the server holds it now.
  const std::string name = natsbus::DurableConsumerName(user, st.cfg->BridgeID);
  const std::string input = natsbus::InputSubject(user, st.cfg->BridgeID);
  // The result has two levels: an error means that the server could not tell, while an empty
  // optional means that it answered and there is no such consumer. They get different advice.
  auto consumer = st.bus->Consumer(stream->Name, name, kCheckLimit);
  if (!consumer) {
    r.Fail("delivery", fmt::format("durable: {}: input consumer {}: {}", stream_text, name, consumer.error().message()),
           "the stream went away or does not answer: see the bus's JetStream", "durable-delivery");
    return;
  }
  if (!consumer->has_value()) {
    const std::string lock_path =
        base::JoinPath(base::JoinPath(st.cfg->ConfigDir, "var"), "mirn-acp-" + st.cfg->Profile + ".lock");
    // The lock decides what a missing consumer means. With a holder, a bridge is running and
    // should have made it, so the check fails. With 0 or -1 no running bridge is known, and the
    // consumer is simply still to be made.
    if (LockHolder(lock_path) > 0) {
      r.Fail("delivery",
             fmt::format("durable: {} captures {} and {}, but the running bridge's input consumer {} does not exist",
                         stream_text, subjects[0], subjects[1], name),
             "the bridge makes its consumer again within seconds when it is deleted; if this stays, see the "
             "bridge's log",
             "durable-delivery");
      return;
    }
    r.Pass("delivery", fmt::format("durable: {} captures {} and {}; input consumer {} is made at the bridge's first "
                                   "start (prompts sent before it are not delivered)",
                                   stream_text, subjects[0], subjects[1], name));
    return;
  }
  const natsbus::ConsumerFound& c = **consumer;
  // A consumer of the right name may still have other settings: a push consumer, or one whose
  // filter is not exactly the input subject, fails even though it exists.
  if (!c.Pull || c.Filter != input) {
    r.Fail(
        "delivery",
        fmt::format("durable: input consumer {} on {} is {} consumer filtering {}, not a pull consumer of {}", name,
                    stream_text, c.Pull ? "a pull" : "a push", c.Filter.empty() ? "nothing" : Shown(c.Filter), input),
        "delete the consumer: the bridge makes it with the settings it needs", "durable-delivery");
    return;
  }
  r.Pass("delivery", fmt::format("durable: {} captures {} and {}; input consumer {}: {} waiting, {} unacknowledged",
                                 stream_text, subjects[0], subjects[1], name, c.Pending, c.AckPending));
}

// Compares two independent signs of a running bridge: the lock, which shows a process on this
// machine, and the ping, which shows a bridge on the bus. Where they disagree, the combination
// tells what is wrong. Afterwards it lists the user's bridges that answer a discover request.
void checkRunning(State& st, Report& r) {
  if (!st.cfg) {
    r.Skip("running bridge", "skipped: no configuration");
    return;
  }
  const std::string lock_path =
      base::JoinPath(base::JoinPath(st.cfg->ConfigDir, "var"), "mirn-acp-" + st.cfg->Profile + ".lock");
  const long holder = LockHolder(lock_path);
  const std::string lock_text = holder > 0    ? fmt::format("process {} holds {}", holder, lock_path)
                                : holder == 0 ? "no serve holds the lock of profile " + base::Quote(st.cfg->Profile)
                                              : "cannot tell whether the lock is held (/proc/locks unreadable)";
  // Without a bus the lock is the only sign left, so it is still reported, but as a skip and not
  // as a pass.
  if (!st.bus || !st.session) {
    r.Skip("running bridge", lock_text + "; ping skipped (no bus connection)");
    r.Skip("discover", "skipped: no bus connection");
    return;
  }
  const std::string ping = natsbus::PingSubject(st.session->UserID, st.cfg->BridgeID);
  auto answer = st.bus->Request(ping, st.timing.doctorPing);
  const std::string profile = answer ? base::Quote(base::MaskSecrets(*answer, {}, kShownMax)) : "";
  // Holder -1, an unreadable lock table, passes here as well: with an answer on the bus, only a
  // lock known to be free points to a bridge running elsewhere.
  if (answer && holder != 0) {
    r.Pass("running bridge", fmt::format("{}; it answers ping as profile {}", lock_text, profile));
  } else if (answer) {
    r.Fail("running bridge", fmt::format("{}, yet a bridge answers ping on {} (profile {})", lock_text, ping, profile),
           "another machine or configuration directory serves bridge id " + base::Quote(st.cfg->BridgeID) +
               ": stop it or give this profile its own bridge_id",
           "running-bridge");
  } else if (holder > 0) {
    r.Fail("running bridge", fmt::format("{}, but ping on {}: {}", lock_text, ping, answer.error().message()),
           "the bridge holds the lock but is not on this bus: see its log, or restart it", "running-bridge");
  } else {
    // Reached with a free or unknown lock and no answer. A bridge that is not running is no fault
    // of the set-up, hence a skip.
    r.Skip("running bridge", lock_text + "; nobody answers ping on " + ping);
  }

  auto answers = st.bus->Gather(natsbus::DiscoverSubject(st.session->UserID), st.timing.doctorDiscover);
  if (!answers) {
    r.Fail("discover", answers.error().message(), "", "running-bridge");
    return;
  }
  if (answers->empty()) {
    r.Skip("discover", "no bridge of user " + st.session->UserID + " answers");
    return;
  }
  // Whoever may publish on the user's subjects can answer: every value is
  // read as the type it must have, and shown escaped and cut.
  std::vector<std::string> seen;
  size_t unreadable = 0;
  for (const auto& a : *answers) {
    auto j = nlohmann::json::parse(a, nullptr, false);
    if (!j.is_object()) {
      // Counted and not dropped, so that the line shows that something answered even if it could
      // not be read.
      ++unreadable;
      continue;
    }
    // A member that is absent, empty or not a string shows as "?". An answer with bridge_id "b1",
    // profile "test" and host "h1" becomes "b1 (profile test on h1)"; without a host, the " on"
    // part is left out.
    auto field = [&](const char* key) {
      const std::string v = StringMember(j, key);
      return v.empty() ? std::string("?") : Shown(v);
    };
    std::string one = field("bridge_id") + " (profile " + field("profile");
    if (const std::string host = StringMember(j, "host"); !host.empty()) one += " on " + Shown(host);
    seen.push_back(one + ")");
  }
  std::string list;
  for (const auto& s : seen) list += (list.empty() ? "" : ", ") + s;
  // With no readable answer and two others the list is "2 answers are not a JSON object", and the
  // line reads "0 bridges of user u1 answer: 2 answers are not a JSON object". After readable
  // ones, "; " separates the two parts.
  if (unreadable > 0) {
    list += fmt::format("{}{} answer{} not a JSON object", list.empty() ? "" : "; ", unreadable,
                        unreadable == 1 ? " is" : "s are");
  }
  r.Pass("discover", fmt::format("{} bridge{} of user {} answer{}: {}", seen.size(), seen.size() == 1 ? "" : "s",
                                 st.session->UserID, seen.size() == 1 ? "s" : "", list));
}

}  // namespace mirn::cmd::doctor
