/*
 * Builds errors as immutable chains of shared nodes, where wrap links the new node to the inner
 * one so is() can follow the chain comparing node identity. Sentinels are single nodes made once,
 * so an error matches one only when it is, or wraps, that very node.
 */
#include "base/error.h"

namespace tessavo {

Error Error::make(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::wrap(std::string_view format, const Error& inner) {
  std::string text;
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = std::string(format);
  } else {
    // Example: wrap("dial: %w", errClosed()) gives "dial: use of closed connection"; only the
    // first %w is replaced, and without one the inner text is left out but the link kept.
    text = std::string(format.substr(0, at)) + inner.text() + std::string(format.substr(at + 2));
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), inner.node_}));
}

const std::string& Error::text() const {
  static const std::string& none = *new std::string();
  return node_ ? node_->text : none;
}

Error Error::unwrap() const {
  return node_ ? Error(node_->inner) : Error();
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    if (n == target.node_.get()) return true;
  }
  // Two empty errors match; an empty target never matches a non-empty error.
  return !node_ && !target.node_;
}

// Sentinels are immortal so that background tasks may compare against them while the
// process is ending.
const Error& errCanceled() {
  static const Error& e = *new Error(Error::make("context canceled"));
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error& e = *new Error(Error::make("context deadline exceeded"));
  return e;
}
const Error& errEndOfStream() {
  static const Error& e = *new Error(Error::make("end of stream"));
  return e;
}
const Error& errClosed() {
  static const Error& e = *new Error(Error::make("use of closed connection"));
  return e;
}

}  // namespace tessavo
