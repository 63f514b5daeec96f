// The platform's side of a request on the bus, through the NATS C client:
// every answer to one request, gathered without a fixed window.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mirn::testsupport {

// Sends a request holding `body` (default empty) on `subject` at the server `url`, then a second one
// as a marker, and returns the answers to the first. Each responder answers
// the two in order, so once `want` answers to the marker have come (or the
// server said that nobody answers), every answer to the first has come too,
// surplus ones included; a missing answer shows as fewer than `want` once
// `bound` has passed.
std::vector<std::string> GatherAnswers(const std::string& url, const std::string& subject, size_t want,
                                       std::chrono::milliseconds bound = std::chrono::seconds(15),
                                       const std::string& body = "");

}  // namespace mirn::testsupport
