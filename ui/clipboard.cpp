#include "ui/clipboard.h"

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "base/timing.h"
#include "base/utf16.h"
#include "state/connection_state.h"
#include "ui/view_state.h"
#include "ui/window.h"
#include "win32/api.h"
#include "win32/constants.h"

namespace tessavo::ui {
namespace {

// Closes the clipboard exactly once on every way out after a successful open.
class OpenedClipboard {
 public:
  OpenedClipboard() = default;
  ~OpenedClipboard() { win::CloseClipboard(); }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
};

// A global memory block that belongs to the program until release() hands it to the system.
class ProgramBlock {
 public:
  explicit ProgramBlock(win::Handle block) : block_(block) {}
  ~ProgramBlock() {
    if (block_ != 0) win::GlobalFree(block_);
  }
  ProgramBlock(const ProgramBlock&) = delete;
  ProgramBlock& operator=(const ProgramBlock&) = delete;
  win::Handle get() const { return block_; }
  void release() { block_ = 0; }

 private:
  win::Handle block_;
};

constexpr std::string_view kTextCopyFailed = "Could not copy";

// The status that "Could not copy" replaced, while it shows. Window thread only.
struct Replaced {
  StatusKind kind;
  std::string text;
};
std::optional<Replaced> beforeCopyFailure;

void showCopyFailure() {
  // A second failure while the message shows keeps the status from before the first.
  if (!beforeCopyFailure) {
    const StatusSnapshot status = currentStatus();
    beforeCopyFailure = Replaced{status.kind, status.text ? *status.text : std::string()};
  }
  setStatus(StatusKind::warning, kTextCopyFailed);
  // A window timer, not a sleeping task: it ends on the window thread, with the window.
  win::SetTimer(mainWindow().load(), kCopyFailureTimer,
                static_cast<std::uint32_t>(timing().passingMessage.get().count()), nullptr);
}

}  // namespace

Error setClipboard(std::string_view text) {
  const auto wide = toUtf16(text);
  if (!wide.ok()) return wide.err;
  // The block is made and filled first: a failure here leaves the user's clipboard as it was.
  const std::size_t bytes = (wide.value.size() + 1) * sizeof(char16_t);
  ProgramBlock block(win::GlobalAlloc(win::GMEM_MOVEABLE, bytes));
  if (block.get() == 0) return Error::make("alloc");
  void* data = win::GlobalLock(block.get());
  if (data == nullptr) return Error::make("alloc");
  std::memcpy(data, wide.value.c_str(), bytes);
  win::GlobalUnlock(block.get());
  if (win::OpenClipboard(mainWindow().load()) == 0) return Error::make("clipboard");
  OpenedClipboard opened;
  // The earlier content is gone from here on; only a refused block can now leave it empty.
  win::EmptyClipboard();
  if (win::SetClipboardData(win::CF_UNICODETEXT, block.get()) == 0) return Error::make("set");
  // The system owns the block now and frees it when the clipboard is next emptied.
  block.release();
  return {};
}

void forgetCopyFailureForTests() {
  beforeCopyFailure.reset();
}

void endCopyFailure() {
  if (!beforeCopyFailure) return;
  win::KillTimer(mainWindow().load(), kCopyFailureTimer);
  const Replaced before = std::move(*beforeCopyFailure);
  beforeCopyFailure.reset();
  (void)replaceStatus(StatusKind::warning, kTextCopyFailed, before.kind, before.text);
}

void copyEndpoint() {
  const std::string endpoint = endpointText();
  if (endpoint.empty()) return;
  if (setClipboard(endpoint)) {
    showCopyFailure();
    return;
  }
  endCopyFailure();
  copiedUntil = feedbackNow() + timing().copiedFeedback.get();
  requestRepaint();
  // Makes the end of the feedback visible; it touches nothing but the repaint request, which
  // stays valid while the process ends.
  std::thread([delay = timing().copiedRepaint.get()] {
    std::this_thread::sleep_for(delay);
    requestRepaint();
  }).detach();
}

}  // namespace tessavo::ui
