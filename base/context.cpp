#include "base/context.h"

namespace tessavo {

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

const ContextPtr& Context::background() {
  static const ContextPtr& root = *new ContextPtr(new Context(nullptr, std::nullopt));
  return root;
}

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  // Leave the parent's list before the members go away.
  parentSub_.reset();
}

std::pair<ContextPtr, CancelFn> Context::make(const ContextPtr& parent,
                                              std::optional<Clock::time_point> deadline) {
  const ContextPtr& p = parent ? parent : background();
  ContextPtr ctx(new Context(p, earliest(deadline, p->deadline())));
  std::weak_ptr<Context> weak = ctx;
  ctx->parentSub_ = std::make_unique<Subscription>(p->onCancel([weak, raw = p.get()] {
    if (auto child = weak.lock()) child->cancel(raw->cancelErr_);
  }));
  CancelFn cancel = [weak] {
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
  if (cancelled_.load(std::memory_order_acquire)) return cancelErr_;
  if (deadline_ && Clock::now() >= *deadline_) return errDeadlineExceeded();
  return {};
}

void Context::cancel(const Error& why) {
  std::lock_guard lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  // A context whose deadline has already passed keeps reporting the deadline.
  cancelErr_ = (deadline_ && Clock::now() >= *deadline_) ? errDeadlineExceeded() : why;
  cancelled_.store(true, std::memory_order_release);
  cv_.notify_all();
  for (auto& fn : callbacks_) fn();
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
  ctx_->callbacks_.erase(it_);
  ctx_ = nullptr;
}

}  // namespace tessavo
