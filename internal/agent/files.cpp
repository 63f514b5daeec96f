// The agent's file requests, served from the local disk, and its terminal
// requests, which are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "common/base/text.hpp"
#include "internal/agent/client.hpp"
#include "internal/agent/params.hpp"

namespace mirn::agent {

using nlohmann::json;

// Bytes that file reads may hold at once: a read reserves what its content
// and its answer line will take, and gives it back once the line is written.
class ByteBudget {
 public:
  explicit ByteBudget(int64_t total) : left_(total) {}
  // Waits for `n` bytes until `ctx` ends; false then.
  bool Reserve(const base::Context& ctx, int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!base::Wait(ctx, cv_, lock, [&] { return left_ >= n; })) return false;
    left_ -= n;
    return true;
  }
  void Release(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    left_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t left_;
};

namespace {

// An upper bound of the size of `s` as a JSON string with its quotes.
size_t EscapedSizeBound(std::string_view s) {
  size_t n = s.size() + 2;
  for (unsigned char c : s) {
    if (c < 0x20) {
      n += 5;  // \u00XX
    } else if (c == '"' || c == '\\') {
      n += 1;
    } else if (c >= 0x80) {
      n += 2;  // a stray byte becomes U+FFFD, three bytes
    }
  }
  return n;
}

// Holds `n` bytes of `budget` until the last copy is dropped.
std::shared_ptr<void> Lease(const std::shared_ptr<ByteBudget>& budget, int64_t n) {
  return std::shared_ptr<void>(nullptr, [budget, n](void*) { budget->Release(n); });
}

}  // namespace

client::client(StreamObserver* observer, SessionObserver* sessions)
    : observer_(observer),
      sessions_(sessions),
      read_budget_(std::make_shared<ByteBudget>(kReadBudgetBytes)),
      files_("agent-files", kFileThreads, kMaxQueuedFileRequests) {}

client::~client() { Stop(); }

void client::serveFile(const std::string& method, json params, Reply reply) {
  auto job = [this, method, params = std::move(params), reply]() {
    const base::Context& ctx = reply.context();
    if (ctx.Done()) return reply.Send(base::Fail(ctx.Err().value_or(base::ErrCanceled)));
    try {
      if (method == "fs/write_text_file") return reply.Send(WriteTextFile(ctx, params));
      auto read = ReadTextFile(ctx, params, &reply);
      if (!read || !read->is_null()) reply.Send(std::move(read));  // null: answered with its own line
    } catch (const json::exception& e) {
      reply.Send(base::Fail(InvalidParams(e.what())));
    } catch (const std::invalid_argument& e) {
      reply.Send(base::Fail(InvalidParams(e.what())));
    }
  };
  if (!files_.Submit(job)) reply.Send(base::Fail(NewRPCError(kServerBusy, "too many file requests in flight")));
}

const base::Error errNoTerminal = base::Error::Sentinel("mirn-acp does not advertise the terminal capability");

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

base::Result<json> client::ReadTextFile(const base::Context& ctx, const json& params, const Reply* reply) {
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
  // The content is reserved before it is read. Nothing waits for the
  // budget while holding a reservation, so reads never block each other
  // for good.
  int64_t reserved = int64_t(st.st_size) + 4096;
  if (!read_budget_->Reserve(ctx, reserved)) {
    ::close(fd);
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  std::shared_ptr<void> lease = Lease(read_budget_, reserved);
  std::string content;
  content.reserve(size_t(st.st_size));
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
  if (!reply) return json{{"content", std::move(content)}};

  // The answer is written straight into its line: no JSON tree, one copy.
  // The content and the line are then reserved together, in one step.
  std::string out = reply->LinePrefix();
  const int64_t line_size = int64_t(out.size() + EscapedSizeBound(content) + 16);
  const int64_t need = int64_t(content.size()) + line_size;
  if (need > kReadBudgetBytes) return refuse("file is too large to send once encoded");
  lease.reset();  // given back before waiting for the whole need
  if (!read_budget_->Reserve(ctx, need)) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  lease = Lease(read_budget_, need);
  out.reserve(size_t(line_size));
  out += R"({"content":)";
  base::AppendJSONString(out, content);
  out += '}';
  std::string().swap(content);
  reply->SendLine(std::move(out), std::move(lease));
  return json(nullptr);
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

}  // namespace mirn::agent
