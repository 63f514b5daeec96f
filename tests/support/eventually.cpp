/*
 * Polls on the calling thread; a zero bound still asks the condition once, and a slow condition
 * can overrun the bound.
 */
#include "tests/support/eventually.hpp"

#include <thread>

namespace mirn::testsupport {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace mirn::testsupport
