// Waiting for a condition that other threads or processes make true, with a
// bound, for the tests.
#pragma once

#include <chrono>
#include <functional>

namespace mirn::testsupport {

// Polls `pred` every few milliseconds until it holds or `bound` has passed;
// whether it held (it is asked once more at the end).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace mirn::testsupport
