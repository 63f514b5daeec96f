// A connected TCP stream, optionally upgraded to TLS. One reader and one
// writer may use it at the same time from different threads. Interrupt()
// from any thread makes pending and later Read/Write calls fail at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/context.hpp"
#include "common/base/error.hpp"

namespace mirn::net {

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  base::Status StartTLS(const base::Context& ctx, const std::string& server_name);
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  base::Status Write(const base::Context& ctx, std::string_view data);
  base::Status WriteAll(const base::Context& ctx, std::initializer_list<std::string_view> parts);
  void Interrupt();
  bool IsTLS() const { return false; }

  base::Status WaitReady(const base::Context& ctx, short events);
 private:
  int fd_;
  std::atomic<bool> interrupted_{false};
};

extern const base::Error ErrInterrupted;

base::Result<std::unique_ptr<Stream>> Dial(const base::Context& ctx, const std::string& host, uint16_t port);

}  // namespace mirn::net
