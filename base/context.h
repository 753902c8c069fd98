// Cancellable contexts with parents and deadlines. A context ends when it is cancelled, when its
// parent ends, or when its deadline (or an ancestor's) passes; err() tells which.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tessavo {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;

class Context {
 public:
  class Subscription;

  // The root: never ends. Immortal.
  static const ContextPtr& background();
  static std::pair<ContextPtr, CancelFn> withCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFn> withDeadline(const ContextPtr& parent,
                                                      Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFn> withTimeout(const ContextPtr& parent,
                                                     Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Empty while the context lives; errCanceled() or errDeadlineExceeded() once it has ended.
  // Never blocks and takes no lock, so it may be called under any caller's lock.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs fn once when the context is cancelled (a passed deadline does not call it: waiters
  // include deadline() in their timed waits). Runs fn at once when already cancelled. fn runs
  // under the context's lock, so it must be short and must not touch this context. The
  // subscription removes fn when destroyed; after that fn is neither running nor called.
  [[nodiscard]] Subscription onCancel(std::function<void()> fn);

  // Blocks until the context ends or `until` passes. Returns err(), empty when `until` came first.
  Error waitUntil(std::optional<Clock::time_point> until = std::nullopt) const;

 private:
  Context(ContextPtr parent, std::optional<Clock::time_point> deadline);
  static std::pair<ContextPtr, CancelFn> make(const ContextPtr& parent,
                                              std::optional<Clock::time_point> deadline);
  void cancel(const Error& why);

  using Callbacks = std::list<std::function<void()>>;
  using Children = std::list<std::weak_ptr<Context>>;

  const ContextPtr parent_;
  const std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  Error cancelErr_;  // written once, before cancelled_ is set
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Callbacks callbacks_;
  Children children_;
  // This context's entry in parent_->children_, while it is there.
  std::optional<Children::iterator> inParent_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }
  void reset();

 private:
  friend class Context;
  Context* ctx_ = nullptr;
  Callbacks::iterator it_;
};

// The effective end of a wait: the earlier of `until` and the context's deadline.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b);

}  // namespace tessavo
