// Cost of the HTTPS exchanges of the process (token refresh, backend calls)
// through common/http against a local HTTPS server: the first request (new
// connection, trust store loaded, full TLS handshake), then sequential
// requests on the kept handles, then several threads at once. Prints
// milliseconds per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http/http.hpp"
#include "tests/support/stub_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/tls_server.hpp"

using namespace mirn;
using Clock = std::chrono::steady_clock;

namespace {

double GetMillis(const std::string& url) {
  auto start = Clock::now();
  auto resp = http::Do(base::Context::Background(), {"GET", url, {}, ""}, std::chrono::seconds(10), http::kMiB);
  if (!resp || resp->status != 200) {
    std::fprintf(stderr, "request failed: %s\n", resp ? resp->StatusText().c_str() : resp.error().message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-44s n=%-4zu mean %7.2f ms  p50 %7.2f ms  max %7.2f ms\n", what, ms.size(), sum / double(ms.size()),
              ms[ms.size() / 2], ms.back());
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  auto cert = testsupport::MakeTestCert(dir.path());
  testsupport::StubServer server(cert.cert_file, cert.key_file);
  setenv("SSL_CERT_FILE", cert.cert_file.c_str(), 1);
  server.Script(R"([{"path":"/x","body":"{}","repeat":true}])");
  const std::string url = server.BaseURL() + "/x";

  Print("first request (connect, trust store, handshake)", {GetMillis(url)});
  std::vector<double> seq;
  for (int i = 0; i < 50; ++i) seq.push_back(GetMillis(url));
  Print("sequential, kept handle", seq);

  std::vector<double> par;
  std::mutex mu;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        double m = GetMillis(url);
        std::lock_guard lock(mu);
        par.push_back(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  Print("4 threads at once", par);
  std::printf("4 threads x 20 requests: %.0f ms in all\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return 0;
}
