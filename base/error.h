// Failures as values. An Error is either empty (success) or holds a message and, when it was made
// by wrapping, the inner error, which stays reachable through unwrap() and is().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tessavo {

class Error {
 public:
  Error() = default;

  static Error make(std::string message);
  // format holds one "%w", which is replaced by the inner error's text; the inner error is kept.
  static Error wrap(std::string_view format, const Error& inner);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  // The directly wrapped error, or an empty Error.
  Error unwrap() const;
  // True when this error or any error it wraps is `target` itself (identity, not text).
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Sentinels reported by contexts and streams. They live for the whole process.
const Error& errCanceled();
const Error& errDeadlineExceeded();
const Error& errEndOfStream();
const Error& errClosed();

// A value or an error.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result(T v) : value(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err; }
};

}  // namespace tessavo
