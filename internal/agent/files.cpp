// The agent's file requests, served from the local disk, and its terminal
// requests, which are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/client.hpp"
#include "internal/agent/params.hpp"

namespace mirn::agent {

using nlohmann::json;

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
