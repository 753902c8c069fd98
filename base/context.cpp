/*
 * Implements the Context tree: a child holds a shared_ptr to its parent, while the parent keeps
 * only weak_ptrs to its children, so the parent's list never keeps a child alive. Cancelling locks
 * the context, records the error once, wakes waiters and runs callbacks, then cancels the
 * still-living children outside the lock. A child's deadline is the earlier of its own and its
 * parent's, and err() walks the parent chain so an ancestor's cancel shows at once.
 */
#include "base/context.h"

#include <vector>

namespace tessavo {

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

const ContextPtr& Context::background() {
  // Nothing can cancel the root: it is never handed out with a cancel function.
  static const ContextPtr& root = *new ContextPtr(new Context(nullptr, std::nullopt));
  return root;
}

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (parent_ && inParent_) {
    std::lock_guard lock(parent_->mu_);
    parent_->children_.erase(*inParent_);
  }
}

std::pair<ContextPtr, CancelFn> Context::make(const ContextPtr& parent,
                                              std::optional<Clock::time_point> deadline) {
  const ContextPtr& p = parent ? parent : background();
  // Example: a 5 s timeout under a parent that ends in 2 s gets the parent's deadline, 2 s from
  // now.
  ContextPtr ctx(new Context(p, earliest(deadline, p->deadline())));
  std::weak_ptr<Context> weak = ctx;
  bool parentCancelled = false;
  {
    std::lock_guard lock(p->mu_);
    parentCancelled = p->cancelled_.load(std::memory_order_relaxed);
    // Checking and inserting under the parent's lock means a concurrent cancel of the parent
    // either finds this child in its list or was already seen here.
    if (!parentCancelled) ctx->inParent_ = p->children_.insert(p->children_.end(), weak);
  }
  if (parentCancelled) ctx->cancel(p->cancelErr_);
  CancelFn cancel = [weak] {
    // The cancel function holds only a weak reference: calling it after the context is gone does
    // nothing, and it never keeps the context alive.
    if (auto c = weak.lock()) c->cancel(errCanceled());
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<ContextPtr, CancelFn> Context::withCancel(const ContextPtr& parent) {
  return make(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFn> Context::withDeadline(const ContextPtr& parent,
                                                      Clock::time_point deadline) {
  return make(parent, deadline);
}

std::pair<ContextPtr, CancelFn> Context::withTimeout(const ContextPtr& parent,
                                                     Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

Error Context::err() const {
  // An ancestor's cancellation reaches its descendants a moment later; report it at once.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->cancelled_.load(std::memory_order_acquire)) return c->cancelErr_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return errDeadlineExceeded();
  return {};
}

void Context::cancel(const Error& why) {
  std::vector<ContextPtr> children;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    // A context whose deadline has already passed keeps reporting the deadline.
    cancelErr_ = (deadline_ && Clock::now() >= *deadline_) ? errDeadlineExceeded() : why;
    cancelled_.store(true, std::memory_order_release);
    cv_.notify_all();
    for (auto& fn : callbacks_) fn();
    for (auto& weak : children_) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
  }
  // Outside the lock: the last reference to a child may go with this list, and a child's
  // destructor takes this context's lock to leave children_.
  for (auto& child : children) child->cancel(cancelErr_);
}

Context::Subscription Context::onCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) {
    fn();
    return {};
  }
  Subscription sub;
  sub.ctx_ = this;
  sub.it_ = callbacks_.insert(callbacks_.end(), std::move(fn));
  return sub;
}

Error Context::waitUntil(std::optional<Clock::time_point> until) const {
  const auto end = earliest(until, deadline_);
  std::unique_lock lock(mu_);
  auto stop = [&] { return cancelled_.load(std::memory_order_relaxed); };
  if (end) {
    // The wait also wakes at the deadline itself, since a passed deadline sets no flag and runs no
    // callback; err() then reports it.
    cv_.wait_until(lock, *end, stop);
  } else {
    cv_.wait(lock, stop);
  }
  lock.unlock();
  return err();
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::exchange(o.ctx_, nullptr);
    it_ = o.it_;
  }
  return *this;
}

void Context::Subscription::reset() {
  if (ctx_ == nullptr) return;
  std::lock_guard lock(ctx_->mu_);
  // Erasing takes the context's lock, so it waits for a cancel that is running callbacks; once
  // this returns, fn is not running.
  ctx_->callbacks_.erase(it_);
  ctx_ = nullptr;
}

}  // namespace tessavo
