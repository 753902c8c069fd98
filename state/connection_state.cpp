#include "state/connection_state.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace tessavo {
namespace {

// One value that any thread may read or replace whole. Not std::atomic<std::shared_ptr>:
// libstdc++ 12's load reads the pointer and then releases its lock bit with relaxed order, so a
// store that follows is not ordered after that read (a data race that ThreadSanitizer reports).
// A plain mutex is held only to copy or swap a pointer; the old value dies outside it.
template <typename T>
class SharedValue {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) {
    std::lock_guard<std::mutex> lock(mu_);
    value_.swap(next);
  }
  // Stores next only while the current value satisfies expected; true when stored.
  template <typename Pred>
  bool replaceIf(Pred expected, std::shared_ptr<const T> next) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!expected(value_.get())) return false;
    value_.swap(next);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

// The kind and its text, replaced together, so a conditional replacement sees both.
struct Status {
  StatusKind kind;
  std::string text;
};

// Immortal, so that background tasks may still store while the process ends.
struct State {
  SharedValue<Status> status;
  SharedValue<std::string> endpoint;
  std::atomic<void (*)()> repaint{nullptr};
  std::atomic<void (*)()> observer{nullptr};
};

void notifyObserver(State& s) {
  if (auto observe = s.observer.load()) observe();
}

State& state() {
  static State& s = *new State();
  return s;
}

}  // namespace

StatusSnapshot currentStatus() {
  auto s = state().status.load();
  if (!s) return {};
  return {s->kind, std::shared_ptr<const std::string>(s, &s->text)};
}

StatusKind statusKind() {
  auto s = state().status.load();
  return s ? s->kind : StatusKind::connecting;
}

std::shared_ptr<const std::string> statusText() {
  auto s = state().status.load();
  if (!s) return nullptr;
  return std::shared_ptr<const std::string>(s, &s->text);
}

std::string endpointText() {
  auto p = state().endpoint.load();
  return p ? *p : std::string();
}

void setStatus(StatusKind kind, std::string_view text) {
  state().status.store(std::make_shared<const Status>(Status{kind, std::string(text)}));
  notifyObserver(state());
  requestRepaint();
}

bool replaceStatus(StatusKind fromKind, std::string_view fromText, StatusKind kind,
                   std::string_view text) {
  auto next = std::make_shared<const Status>(Status{kind, std::string(text)});
  // Compares the record, not just the text: between the check and the store nothing else can
  // be stored.
  const bool stored = state().status.replaceIf(
      [&](const Status* current) {
        return current && current->kind == fromKind && current->text == fromText;
      },
      std::move(next));
  if (!stored) return false;
  notifyObserver(state());
  requestRepaint();
  return true;
}

bool replaceEndpoint(std::string_view from, std::string_view text) {
  auto next = std::make_shared<const std::string>(text);
  const bool stored = state().endpoint.replaceIf(
      [&](const std::string* current) {
        return (current ? std::string_view(*current) : std::string_view()) == from;
      },
      std::move(next));
  if (!stored) return false;
  notifyObserver(state());
  requestRepaint();
  return true;
}

void setEndpoint(std::string_view text) {
  state().endpoint.store(std::make_shared<const std::string>(text));
  notifyObserver(state());
  requestRepaint();
}

void requestRepaint() {
  if (auto repaint = state().repaint.load()) repaint();
}

void setRepaintHandler(void (*handler)()) {
  state().repaint.store(handler);
}

void resetConnectionState() {
  state().status.store(nullptr);
  state().endpoint.store(nullptr);
  state().repaint.store(nullptr);
}

}  // namespace tessavo

namespace tessavo {
void setStoreObserverForTests(void (*observer)()) {
  state().observer.store(observer);
}
}  // namespace tessavo
