#include "tests/support/stub_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include "common/base/text.hpp"

extern char** environ;

namespace mirn::testsupport {

namespace {

using base::EqualFold;

// Reads the first `lines` lines the child prints, waiting at most `limit`.
std::string ReadLines(int fd, size_t lines, std::chrono::milliseconds limit) {
  // Holds whatever arrived, even when time runs out or the pipe ends first, so the caller has to
  // check that the text is complete.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (size_t(std::count(line.begin(), line.end(), '\n')) < lines) {
    // Recomputed on each pass, so a child that prints a few bytes at a time cannot stretch the
    // total wait beyond `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  return line;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a header sent with an empty value from one that is absent; Header returns "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

StubServer::StubServer() : StubServer("", "") {}

StubServer::StubServer(const std::string& tls_cert, const std::string& tls_key) {
  const std::string script = std::string(MIRN_TEST_SOURCE_DIR) + "/tests/stub/stub_server.py";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("stub server: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses the close-on-exec flag, while both original pipe ends keep it,
  // so after exec the child holds the pipe only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> args = {"python3", script, "--port", "0"};
  if (!tls_cert.empty()) args.insert(args.end(), {"--tls-cert", tls_cert, "--tls-key", tls_key});
  // These pointers refer to the strings inside `args`, which must stay unchanged until the spawn
  // call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child must be the only writer left: with this end still open here, a child that died early
  // would not end the pipe, and ReadLines would wait out its full limit.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("stub server: cannot start python3");
  }
  // With a certificate the script prints two lines, the HTTPS port and then the plain HTTP control
  // port; without one, a single port serves both uses.
  const size_t lines = tls_cert.empty() ? 1 : 2;
  // The script prints its ports once it listens, or ends (and its end closes
  // the pipe): the bound only guards against a hang, and is generous because
  // a loaded machine may take seconds to start python3.
  std::string text = ReadLines(fds[0], lines, std::chrono::seconds(60));
  close(fds[0]);
  std::string line = text.substr(0, text.find('\n'));
  int control_port = 0;
  try {
    port_ = std::stoi(line);
    control_port = lines == 1 ? port_ : std::stoi(text.substr(text.find('\n') + 1));
  } catch (...) {
    // stoi throws on empty or non-numeric text; zeroing the port sends that case through the same
    // failure branch as a bad number.
    port_ = 0;
  }
  if (port_ <= 0 || control_port <= 0) {
    // The destructor does not run when the constructor throws, so the child has to be killed and
    // reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("stub server: did not report its port (got \"" + line + "\")");
  }
  base_url_ = (tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  control_url_ = "http://127.0.0.1:" + std::to_string(control_port);
}

StubServer::~StubServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string StubServer::Control(const std::string& method, const std::string& path, const std::string& body) {
  http::Request req{method, control_url_ + path, {}, body};
  auto resp = http::Do(base::Context::Background(), req, std::chrono::seconds(10), 64 * http::kMiB);
  if (!resp) throw std::runtime_error("stub server control: " + resp.error().message());
  if (resp->status != 200) throw std::runtime_error("stub server control: " + resp->StatusText());
  return resp->body;
}

void StubServer::Script(const std::string& answers_json) { Control("POST", "/_control/script", answers_json); }

void StubServer::Configure(const std::string& config_json) { Control("POST", "/_control/config", config_json); }

void StubServer::Reset() { Control("POST", "/_control/reset", ""); }

std::vector<RecordedRequest> StubServer::Requests(std::string_view path) {
  auto doc = nlohmann::json::parse(Control("GET", "/_control/requests", ""));
  std::vector<RecordedRequest> out;
  for (const auto& r : doc) {
    RecordedRequest rec;
    rec.method = r.at("method").get<std::string>();
    rec.path = r.at("path").get<std::string>();
    rec.query = r.at("query").get<std::string>();
    rec.body = r.at("body").get<std::string>();
    rec.peer_port = r.at("peer_port").get<int>();
    for (const auto& h : r.at("headers"))
      rec.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    // An empty `path` keeps every request; otherwise the match is exact and case-sensitive, not by
    // prefix.
    if (path.empty() || rec.path == path) out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace mirn::testsupport
