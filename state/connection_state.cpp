#include "state/connection_state.h"

namespace tessavo {
namespace {

// The kind and its text, replaced together, so a conditional replacement sees both.
struct Status {
  StatusKind kind;
  std::string text;
};

// Immortal, so that background tasks may still store while the process ends.
struct State {
  std::atomic<std::shared_ptr<const Status>> status;
  std::atomic<std::shared_ptr<const std::string>> endpoint;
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
  auto current = state().status.load();
  // Compares the record, not just the text: between the check and the store nothing else can
  // have been stored.
  do {
    if (!current || current->kind != fromKind || current->text != fromText) return false;
  } while (!state().status.compare_exchange_weak(current, next));
  notifyObserver(state());
  requestRepaint();
  return true;
}

bool replaceEndpoint(std::string_view from, std::string_view text) {
  auto next = std::make_shared<const std::string>(text);
  auto current = state().endpoint.load();
  do {
    if ((current ? std::string_view(*current) : std::string_view()) != from) return false;
  } while (!state().endpoint.compare_exchange_weak(current, next));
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
