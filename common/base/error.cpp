/*
 * An Error is a handle on a shared node, and causes link nodes into a chain. Wrapping adds a node
 * in front and leaves the old ones untouched, so Is can compare node addresses along the chain.
 */
#include "common/base/error.hpp"

#include <cstring>

namespace mirn::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->cause = cause.node_;
  return e;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    // Copies share their node, so a copied sentinel still matches; equal text in another node does
    // not.
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Only a lone leading capital is lowered: "No such" becomes "no such", while a text starting with
// two capitals keeps them.
Error ErrnoError(int errnum) {
  char buf[256];
  // This form of strerror_r returns the text, which need not be in buf, so the returned pointer is
  // used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s(text);
  // The system's texts start upper case; ours are lower case throughout.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = char(s[0] - 'A' + 'a');
  return Error(std::move(s));
}

}  // namespace mirn::base
