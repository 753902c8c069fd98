// A queue with fixed room whose push and pop wait on the queue, a context and a deadline at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tessavo {

// Reported by a wait whose own `until` passed before anything else happened.
const Error& errTimedOut();

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. Fails with the context's error when it ends first, or errTimedOut() when
  // `until` passes first. When several are ready at once, any of them may be taken.
  Error push(T value, const ContextPtr& ctx = nullptr,
             std::optional<Clock::time_point> until = std::nullopt) {
    return waitFor(
        ctx, until, [&] { return items_.size() < capacity_; },
        [&] { items_.push_back(std::move(value)); });
  }

  // Waits for an item; fails like push.
  Result<T> pop(const ContextPtr& ctx = nullptr,
                std::optional<Clock::time_point> until = std::nullopt) {
    std::optional<T> out;
    Error err = waitFor(
        ctx, until, [&] { return !items_.empty(); },
        [&] {
          out.emplace(std::move(items_.front()));
          items_.pop_front();
        });
    if (err) return err;
    return std::move(*out);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  template <typename Ready, typename Take>
  Error waitFor(const ContextPtr& ctx, std::optional<Clock::time_point> until, Ready ready,
                Take take) {
    // Subscribe before taking our own lock: the callback takes it.
    Context::Subscription sub;
    if (ctx) {
      sub = ctx->onCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
    }
    const auto end = earliest(until, ctx ? ctx->deadline() : std::nullopt);
    std::unique_lock lock(mu_);
    for (;;) {
      // An item or room that is there wins over a context that ended at the same moment only
      // by chance of ordering; neither has priority by design.
      if (ready()) {
        take();
        cv_.notify_all();
        return {};
      }
      if (ctx) {
        if (Error e = ctx->err()) return e;
      }
      if (end) {
        if (Clock::now() >= *end) {
          if (ctx) {
            if (Error e = ctx->err()) return e;
          }
          return errTimedOut();
        }
        cv_.wait_until(lock, *end);
      } else {
        cv_.wait(lock);
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace tessavo
