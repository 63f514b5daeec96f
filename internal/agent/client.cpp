#include "internal/agent/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/base/text.hpp"
#include "common/ids/ids.hpp"
#include "common/logging/logging.hpp"

namespace mirn::agent {

using nlohmann::json;

const base::Error errNoTerminal = base::Error::Sentinel("mirn-acp does not advertise the terminal capability");

namespace {

// A member that must be a string when present; absent or null give "".
std::string OptString(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

const json* Member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<uint64_t> OptCount(const json& obj, const char* key) {
  const json* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned()) throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
  return v->get<uint64_t>();
}

base::Error InvalidParams(const std::string& why) { return NewRPCError(kInvalidParams, "Invalid params", json{{"error", why}}); }

json Cancelled() { return json{{"outcome", {{"outcome", "cancelled"}}}}; }

// A minimal reader for one exact JSON shape; see ParseMessageChunkLine.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Lit(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return i_ == s_.size();
  }
  // A JSON string, decoded into `out`.
  bool String(std::string& out) {
    Space();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    out.clear();
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + start, i_ - start);
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = base::UTF8SequenceLength(s_, i_);
        if (n == 0) return false;
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      if (!Escape(out)) return false;
    }
  }
  // A string that must equal `want`.
  bool StringIs(std::string& scratch, std::string_view want) { return String(scratch) && scratch == want; }

 private:
  bool Hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= uint32_t(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Escape(std::string& out) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return false;
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Reads an object whose members are all named in `names` (each at most
// once), calling `member(index)` at each value; false on anything else.
template <size_t N, typename F>
bool ReadObject(Scanner& sc, std::string& key, const std::string_view (&names)[N], F member) {
  static_assert(N <= 8);
  unsigned seen = 0;
  if (!sc.Lit('{')) return false;
  if (sc.Lit('}')) return seen == (1u << N) - 1;
  do {
    if (!sc.String(key) || !sc.Lit(':')) return false;
    size_t k = 0;
    while (k < N && names[k] != key) ++k;
    if (k == N || (seen & (1u << k))) return false;
    seen |= 1u << k;
    if (!member(k)) return false;
  } while (sc.Lit(','));
  return sc.Lit('}') && seen == (1u << N) - 1;
}

}  // namespace

bool ParseMessageChunkLine(std::string_view line, std::string& session_id, std::string& text, std::string& key) {
  static constexpr std::string_view kTop[] = {"jsonrpc", "method", "params"};
  static constexpr std::string_view kParams[] = {"sessionId", "update"};
  static constexpr std::string_view kUpdate[] = {"sessionUpdate", "content"};
  static constexpr std::string_view kContent[] = {"type", "text"};
  Scanner sc(line);
  std::string& value = key;  // the key is no longer needed once its value is read
  auto content = [&](size_t k) { return k == 0 ? sc.StringIs(value, "text") : sc.String(text); };
  auto update = [&](size_t k) {
    return k == 0 ? sc.StringIs(value, "agent_message_chunk") : ReadObject(sc, key, kContent, content);
  };
  auto params = [&](size_t k) { return k == 0 ? sc.String(session_id) : ReadObject(sc, key, kUpdate, update); };
  auto top = [&](size_t k) {
    switch (k) {
      case 0: return sc.StringIs(value, "2.0");
      case 1: return sc.StringIs(value, "session/update");
      default: return ReadObject(sc, key, kParams, params);
    }
  };
  return ReadObject(sc, key, kTop, top) && sc.AtEnd();
}

std::string SliceLines(std::string_view content, std::optional<uint64_t> line, std::optional<uint64_t> limit) {
  size_t begin = 0;
  for (uint64_t skip = line && *line > 1 ? *line - 1 : 0; skip > 0; --skip) {
    size_t nl = content.find('\n', begin);
    if (nl == std::string_view::npos) return {};
    begin = nl + 1;
  }
  if (!limit) return std::string(content.substr(begin));
  size_t end = begin;
  for (uint64_t n = 0; n < *limit && end < content.size(); ++n) {
    size_t nl = content.find('\n', end);
    end = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  return std::string(content.substr(begin, end - begin));
}

client::client(std::weak_ptr<Emitter> emitter) : emitter_(std::move(emitter)) {}

bool client::FastNotification(const base::Context& ctx, std::string_view line) {
  if (!ParseMessageChunkLine(line, fast_session_, fast_text_, fast_key_)) return false;
  if (auto st = messageChunk(ctx, fast_session_, fast_text_); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
  return true;
}

void client::BlockRead() {
  if (auto emitter = emitter_.lock()) emitter->BlockRead();
}

void client::Idle() {
  if (auto emitter = emitter_.lock()) emitter->Idle();
}

void client::Notification(const base::Context& ctx, const std::string& method, const json& params) {
  if (method != "session/update") return;
  if (auto st = SessionUpdate(ctx, params); !st) {
    logging::L().Debug("acp: session update failed", {logging::Err(st.error())});
  }
}

base::Result<json> client::Request(const base::Context& ctx, const std::string& method, const json& params) {
  try {
    if (method == "session/request_permission") return RequestPermission(ctx, params);
    if (method == "fs/read_text_file") return ReadTextFile(ctx, params);
    if (method == "fs/write_text_file") return WriteTextFile(ctx, params);
    if (method == "terminal/create") return CreateTerminal(ctx, params);
    if (method == "terminal/output") return TerminalOutput(ctx, params);
    if (method == "terminal/release") return ReleaseTerminal(ctx, params);
    if (method == "terminal/wait_for_exit") return WaitForTerminalExit(ctx, params);
    if (method == "terminal/kill") return KillTerminal(ctx, params);
  } catch (const json::exception& e) {
    return base::Fail(InvalidParams(e.what()));
  } catch (const std::invalid_argument& e) {
    return base::Fail(InvalidParams(e.what()));
  }
  return base::Fail(NewRPCError(kMethodNotFound, "Method not found"));
}

base::Status client::SessionUpdate(const base::Context& ctx, const json& params) {
  std::string session_id = OptString(params, "sessionId");
  const json* update = Member(params, "update");
  if (!update) return {};
  std::string kind = OptString(*update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const json* content = Member(*update, "content");
    if (!content || OptString(*content, "type") != "text") return {};
    return messageChunk(ctx, session_id, OptString(*content, "text"));
  }
  acp::UpdatePayload out;
  if (kind == "tool_call") {
    out.Kind = acp::KindToolStart;
    out.ToolCallID = OptString(*update, "toolCallId");
    out.Title = OptString(*update, "title");
    out.ToolKind = OptString(*update, "kind");
  } else if (kind == "tool_call_update") {
    std::string status = OptString(*update, "status");
    if (status != "completed" && status != "failed") return {};
    out.Kind = acp::KindToolEnd;
    out.ToolCallID = OptString(*update, "toolCallId");
    out.Status = std::move(status);
    out.Title = OptString(*update, "title");
  } else if (kind == "usage_update") {
    out.Kind = acp::KindUsage;
    if (const json* used = Member(*update, "used")) out.ContextUsed = used->get<int64_t>();
    if (const json* size = Member(*update, "size")) out.ContextSize = size->get<int64_t>();
    if (const json* cost = Member(*update, "cost")) {
      if (const json* amount = Member(*cost, "amount")) out.CostUSD = amount->get<double>();
    }
  } else {
    return {};
  }
  return emitUpdate(ctx, session_id, std::move(out));
}

base::Status client::messageChunk(const base::Context& ctx, std::string_view session_id, std::string_view text) {
  if (text.empty()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    if (turn == turns_.end()) return {};
    chunk_turn_.assign(turn->second.turnID);
    turn->second.answer.Append(text);
  }
  auto emitter = emitter_.lock();
  if (!emitter) return {};
  auto* update = std::get_if<acp::UpdatePayload>(&chunk_payload_);
  if (!update) update = &chunk_payload_.emplace<acp::UpdatePayload>();
  update->Kind.assign(acp::KindMessageChunk);
  update->Text.assign(text);
  return emitter->Emit(ctx, chunk_turn_, acp::TypeUpdate, chunk_payload_);
}

base::Status client::emitUpdate(const base::Context& ctx, std::string_view session_id, acp::UpdatePayload update) {
  auto turn = turnFor(session_id);
  if (!turn) return {};
  auto emitter = emitter_.lock();
  if (!emitter) return {};
  return emitter->Emit(ctx, *turn, acp::TypeUpdate, acp::AnyPayload(std::move(update)));
}

bool client::beginTurn(const std::string& session_id, const std::string& turn_id, const base::Context& wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!base::Wait(wait, session_free_, lock, [&] { return turns_.find(session_id) == turns_.end(); }) || wait.Done()) {
    return false;
  }
  turns_.emplace(session_id, runningTurn{turn_id, {}, {}});
  return true;
}

std::string client::endTurn(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end()) return {};
  withdrawPermissions(it->second);
  std::string text = std::move(it->second.answer.text);
  turns_.erase(it);
  session_free_.notify_all();
  return text;
}

bool client::cancelTurn(const std::string& session_id, const std::string& turn_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end() || it->second.turnID != turn_id) return false;
  withdrawPermissions(it->second);
  return true;
}

void client::withdrawPermissions(runningTurn& turn) {
  for (const auto& id : turn.permissions) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    std::shared_ptr<permissionSlot> slot = std::move(it->second);
    pending_.erase(it);
    std::lock_guard<std::mutex> slot_lock(slot->mu);
    if (!slot->answer) slot->answer = acp::PermissionResponsePayload{id, "", true};
    slot->cv.notify_all();
  }
  turn.permissions.clear();
}

std::optional<std::string> client::turnFor(std::string_view session_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = turns_.find(session_id);
  if (it == turns_.end()) return std::nullopt;
  return it->second.turnID;
}

acp::PermissionRequestPayload permissionRequest(const std::string& permission_id, const json& params) {
  acp::PermissionRequestPayload out;
  out.PermissionID = permission_id;
  const json* tool = Member(params, "toolCall");
  if (tool) {
    out.ToolCallID = OptString(*tool, "toolCallId");
    out.Title = OptString(*tool, "title");
    out.ToolKind = OptString(*tool, "kind");
    if (const json* raw = Member(*tool, "rawInput")) out.RawInput = raw->dump(-1, ' ', false, json::error_handler_t::replace);
    if (const json* locations = Member(*tool, "locations")) {
      for (const auto& loc : *locations) out.Locations.push_back(OptString(loc, "path"));
    }
    if (const json* content = Member(*tool, "content")) {
      for (const auto& entry : *content) {
        if (OptString(entry, "type") != "diff") continue;
        out.Diffs.push_back({OptString(entry, "path"), OptString(entry, "oldText"), OptString(entry, "newText")});
      }
    }
  }
  if (const json* options = Member(params, "options")) {
    for (const auto& o : *options) {
      out.Options.push_back({OptString(o, "optionId"), OptString(o, "name"), OptString(o, "kind")});
    }
  }
  return out;
}

json client::RequestPermission(const base::Context& ctx, const json& params) {
  const std::string session_id = OptString(params, "sessionId");
  acp::PermissionRequestPayload payload = permissionRequest(ids::New(), params);
  const std::string id = payload.PermissionID;
  auto slot = std::make_shared<permissionSlot>();
  for (const auto& o : payload.Options) slot->offered.push_back(o.OptionID);
  {
    // The request joins its turn at once, so that the turn's end or cancel
    // withdraws it.
    std::lock_guard<std::mutex> lock(mu_);
    auto turn = turns_.find(session_id);
    if (turn == turns_.end()) return Cancelled();
    slot->turnID = turn->second.turnID;
    turn->second.permissions.insert(id);
    pending_[id] = slot;
  }
  struct Remove {
    client* self;
    const std::string& session_id;
    const std::string& id;
    ~Remove() {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->pending_.erase(id);
      if (auto turn = self->turns_.find(session_id); turn != self->turns_.end()) turn->second.permissions.erase(id);
    }
  } remove{this, session_id, id};

  auto emitter = emitter_.lock();
  if (!emitter) return Cancelled();
  if (auto st = emitter->Emit(ctx, slot->turnID, acp::TypePermissionRequest, acp::AnyPayload(std::move(payload))); !st) {
    logging::L().Error("acp: emit permission request failed",
                       {logging::Err(st.error()), logging::Str("turn_id", slot->turnID)});
    return Cancelled();
  }
  emitter.reset();
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!base::Wait(ctx, slot->cv, lock, [&] { return slot->answer.has_value(); })) return Cancelled();
  const acp::PermissionResponsePayload& answer = *slot->answer;
  if (answer.Cancelled || answer.OptionID.empty()) return Cancelled();
  return json{{"outcome", {{"outcome", "selected"}, {"optionId", answer.OptionID}}}};
}

PermissionAnswer client::resolvePermission(const std::string& turn_id, const acp::PermissionResponsePayload& answer) {
  std::shared_ptr<permissionSlot> slot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(answer.PermissionID);
    if (it == pending_.end() || it->second->turnID != turn_id) return PermissionAnswer::Unknown;
    slot = it->second;
  }
  bool offered = answer.Cancelled || answer.OptionID.empty() ||
                 std::find(slot->offered.begin(), slot->offered.end(), answer.OptionID) != slot->offered.end();
  std::lock_guard<std::mutex> lock(slot->mu);
  if (slot->answer) return PermissionAnswer::Unknown;
  slot->answer = answer;
  if (!offered) slot->answer->Cancelled = true;
  slot->cv.notify_all();
  return offered ? PermissionAnswer::Delivered : PermissionAnswer::NotOffered;
}

base::Result<json> client::ReadTextFile(const base::Context&, const json& params) {
  std::string path = OptString(params, "path");
  if (path.empty()) return base::Fail(InvalidParams("path is required"));
  std::optional<uint64_t> line = OptCount(params, "line");
  std::optional<uint64_t> limit = OptCount(params, "limit");
  auto fail = [&](int err) {
    base::Error cause = base::ErrnoError(err);
    return base::Fail(base::Error::WithCause("read " + path + ": " + cause.message(), cause));
  };
  auto refuse = [&](const std::string& why) { return base::Fail("read " + path + ": " + why); };
  // Opened without waiting, so a FIFO cannot hold the request; only a
  // regular file of bounded size is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("not a regular file");
  }
  if (st.st_size > kMaxReadBytes) {
    ::close(fd);
    return refuse("file is larger than 64 MiB");
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    if (int64_t(content.size()) > kMaxReadBytes) {
      ::close(fd);
      return refuse("file is larger than 64 MiB");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (line || limit) content = SliceLines(content, line, limit);
  return json{{"content", std::move(content)}};
}

base::Result<json> client::WriteTextFile(const base::Context&, const json& params) {
  std::string path = OptString(params, "path");
  if (path.empty()) return base::Fail(InvalidParams("path is required"));
  const json* content_member = Member(params, "content");
  if (!content_member) return base::Fail(InvalidParams("content is required"));
  std::string content = content_member->get<std::string>();  // may be empty: an empty file
  auto fail = [&](int err) {
    base::Error cause = base::ErrnoError(err);
    return base::Fail(base::Error::WithCause("write " + path + ": " + cause.message(), cause));
  };
  // Opened without waiting (a FIFO without a reader fails at once) and
  // checked before anything is truncated: only regular files are written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("write " + path + ": not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno);
  return json::object();
}

base::Result<json> client::CreateTerminal(const base::Context&, const json&) { return base::Fail(errNoTerminal); }
base::Result<json> client::TerminalOutput(const base::Context&, const json&) { return base::Fail(errNoTerminal); }
base::Result<json> client::ReleaseTerminal(const base::Context&, const json&) { return base::Fail(errNoTerminal); }
base::Result<json> client::WaitForTerminalExit(const base::Context&, const json&) { return base::Fail(errNoTerminal); }
base::Result<json> client::KillTerminal(const base::Context&, const json&) { return base::Fail(errNoTerminal); }

}  // namespace mirn::agent
