/*
 * Keeps the connection's status kind, status text, endpoint text and main window handle in one
 * process-wide State whose fields are each atomic, so any thread may read or write them without a
 * lock. setStatus and setEndpoint store a new immutable string, call the test observer when one is
 * set, then ask the window to repaint. requestRepaint does nothing until a nonzero handle has been
 * stored through mainWindow().
 */
#include "app/connection_state.h"

#include "app/win32_api.h"

namespace tessavo {
namespace {

// Immortal, so that background tasks may still store while the process ends.
struct State {
  std::atomic<StatusKind> kind{kConnecting};
  // Texts are replaced whole, never edited, so a reader holding the shared_ptr keeps a stable
  // string while another thread stores a new one.
  std::atomic<std::shared_ptr<const std::string>> status;
  std::atomic<std::shared_ptr<const std::string>> endpoint;
  std::atomic<win::Handle> window{0};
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

StatusKind statusKind() {
  return state().kind.load();
}

std::shared_ptr<const std::string> statusText() {
  return state().status.load();
}

std::string endpointText() {
  auto p = state().endpoint.load();
  // Gives an empty string when no endpoint was ever set or after resetConnectionState.
  return p ? *p : std::string();
}

void setStatus(StatusKind kind, std::string_view text) {
  state().kind.store(kind);
  state().status.store(std::make_shared<const std::string>(text));
  notifyObserver(state());
  requestRepaint();
}

void setEndpoint(std::string_view text) {
  state().endpoint.store(std::make_shared<const std::string>(text));
  notifyObserver(state());
  requestRepaint();
}

void requestRepaint() {
  const win::Handle w = state().window.load();
  if (w != 0) win::InvalidateRect(w, nullptr, 0);
}

std::atomic<win::Handle>& mainWindow() {
  return state().window;
}

void resetConnectionState() {
  state().kind.store(kConnecting);
  state().status.store(nullptr);
  state().endpoint.store(nullptr);
  state().window.store(0);
}

}  // namespace tessavo

namespace tessavo {
void setStoreObserverForTests(void (*observer)()) {
  state().observer.store(observer);
}
}  // namespace tessavo
