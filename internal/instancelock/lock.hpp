// The single-instance lock of `serve`: an exclusive flock on
// <config dir>/var/mirn-acp-<profile>.lock, held until Release or process end.
#pragma once

#include <string>

#include "common/base/error.hpp"

namespace mirn::instancelock {

// A held lock: the open descriptor that carries the flock, and the file's path.
// Move-only; dropping it releases the lock.
class Lock {
 public:
  Lock() = default;
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Gives the lock up (the file stays on disk). No effect on an empty Lock.
  void Release();

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Takes the lock of `profile` in `config_dir` without waiting, and writes the
// process id into the file. Fails when another open file holds it.
base::Result<Lock> Acquire(const std::string& config_dir, const std::string& profile);

}  // namespace mirn::instancelock
