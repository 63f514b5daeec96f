// Error values: a message, an optional wrapped cause, and optional data.
//
// Errors are cheap to copy (one shared pointer). Wrapping keeps the inner
// error reachable: Is() finds a sentinel anywhere in the chain, As<T>() finds
// a data-carrying record anywhere in the chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace mirn::base {

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string message);

  // A unique value compared by identity; define one per named condition.
  static Error Sentinel(std::string message);

  // An error whose whole text is `message` and whose cause is `cause`.
  static Error WithCause(std::string message, const Error& cause);

  // An error that carries `record`, findable with As<T>().
  template <typename T>
  static Error Record(std::string message, T record, const Error* cause = nullptr) {
    Error e(std::move(message));
    e.node_->record = std::make_shared<T>(std::move(record));
    e.node_->record_type = &typeid(T);
    if (cause) e.node_->cause = cause->node_;
    return e;
  }

  const std::string& message() const { return node_->message; }

  // The wrapped cause, or nullopt.
  std::optional<Error> cause() const;

  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<Node> cause;
    std::shared_ptr<void> record;
    const std::type_info* record_type = nullptr;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// "prefix: <cause text>", with the cause kept.
Error Wrap(const Error& cause, std::string_view prefix);

// True when `target` (by identity) is `err` or anywhere in its cause chain.
bool Is(const Error& err, const Error& target);

// The first record of type T in the chain of `err`, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n->record_type && *n->record_type == typeid(T)) return static_cast<const T*>(n->record.get());
  }
  return nullptr;
}

// A value or the error that kept it from being made. [[nodiscard]]: a call
// whose result is dropped does not build (std::expected itself is not marked).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Success, or the error of the failed step. [[nodiscard]] as Result is.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Errors of a cancelled or expired context.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// An error text from errno, as the system words it ("No such file or directory").
Error ErrnoError(int errnum);

}  // namespace mirn::base
