// The process-wide connection state: what the tunnel writes and the window shows. Each value is
// replaced atomically by itself; a reader or writer waits at most for another to copy a pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessavo {

// The kind of the current status; the values are the ones the status has always been told by.
enum class StatusKind : std::int32_t {
  connecting = 0,
  online = 1,
  warning = 2,
  failed = 3,
  stopped = 4
};

// The kind and the text as one store left them, read with one load, so a reader that needs both
// never pairs a kind with another store's text. text is null until a status has been stored.
struct StatusSnapshot {
  StatusKind kind = StatusKind::connecting;
  std::shared_ptr<const std::string> text;
};
StatusSnapshot currentStatus();

StatusKind statusKind();
// Null until a status text has been stored; a stored empty text is an empty string.
std::shared_ptr<const std::string> statusText();
// The public address; empty when none is published (also before the first store).
std::string endpointText();

void setStatus(StatusKind kind, std::string_view text);
void setEndpoint(std::string_view text);
// The same, only while the current value is still the one given: a report that comes late (a
// rewrite of the address, news of the local server, the end of a passing message) cannot
// overwrite a newer one. True when stored.
bool replaceStatus(StatusKind fromKind, std::string_view fromText, StatusKind kind,
                   std::string_view text);
bool replaceEndpoint(std::string_view from, std::string_view text);
// Asks the window to repaint, through the handler the window installed; nothing before then.
// Every store above calls it after storing. Any thread.
void requestRepaint();
// The window installs how it repaints (it invalidates itself without erasing) once, before it
// exists; the state itself knows nothing of windows.
void setRepaintHandler(void (*handler)());

// Puts the state back to how the process starts (no repaint handler either), for tests.
void resetConnectionState();
// Called after every store, on the storing thread, so tests can follow the sequence of states.
void setStoreObserverForTests(void (*observer)());

}  // namespace tessavo
