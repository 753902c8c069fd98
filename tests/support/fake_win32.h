// A recording stand-in for user32, gdi32, kernel32 and dwmapi, installed behind the resolver seam
// so that the window, drawing and clipboard code run unchanged in tests. Every call is recorded
// with its arguments as integers, in order. Behind the calls it keeps a small model of what the
// system would hold: handles and live GDI objects, what is selected into each device context,
// windows with their class procedure, size and update state, a message queue, the cursor, the
// capture, the keyboard, the clipboard and global memory blocks. Misuse the real system would
// punish (deleting a selected object, closing a clipboard that is not open, freeing a block the
// system owns, ...) is collected as faults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace tessavo::testing {

struct Win32Call {
  std::string name;
  std::vector<std::int64_t> args;
  // The UTF-8 form of the call's text argument (a face, a class name, a drawn text), if any.
  std::string text;
};

// A drawing call with the device context's state at that moment.
struct DrawOp {
  std::string name;  // FillRect, RoundRect, Ellipse, DrawTextW, BitBlt
  win::Handle dc = 0;
  win::Rect rect;  // the shape's or the text band's rectangle; BitBlt: the target area
  std::int32_t cornerW = 0, cornerH = 0;
  // The brush that fills (FillRect: its argument; shapes: the selected one).
  std::optional<win::ColorRef> brush;  // no value: hollow, or no usable brush
  std::optional<win::ColorRef> pen;    // no value: no usable pen
  win::Handle font = 0;
  win::ColorRef textColour = 0;
  std::int32_t bkMode = 0;
  std::string text;  // DrawTextW, in UTF-8
  std::uint32_t format = 0;
  win::Handle bitmap = 0;  // the bitmap selected into dc (BitBlt: into the source dc)
  win::Handle sourceDc = 0;
};

enum class GdiKind { brush, pen, font, bitmap };

struct GdiObject {
  GdiKind kind = GdiKind::brush;
  win::ColorRef colour = 0;  // brush, pen
  std::int32_t width = 0;    // pen width; bitmap width
  std::int32_t height = 0;   // font height; bitmap height
  std::int32_t weight = 0;   // font
  std::string face;          // font
  bool stock = false;
  bool hollow = false;  // the null brush
};

class FakeWin32 {
 public:
  // The fake, installed as the resolver on first use.
  static FakeWin32& get();

  // Forgets the calls, the model and every setting made by a test.
  void reset();

  std::vector<Win32Call> calls() const;
  std::vector<Win32Call> callsTo(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void record(std::string name, std::vector<std::int64_t> args, std::string text = {});
  // Waits until `name` has been called at least n times (other threads may call it).
  bool waitForCalls(std::string_view name, std::size_t n, std::chrono::milliseconds timeout);

  // A missing function resolves to null, as on a Windows that does not have it.
  void setMissing(std::string_view name, bool missing);
  bool missing(std::string_view name) const;

  // Makes a function return its failure value: RegisterClassExW, CreateWindowExW, GetMessageW
  // (-1), OpenClipboard, GlobalAlloc, GlobalLock, SetClipboardData, CreateFontW, ...
  void setFails(std::string_view name, bool fails);
  // CreateFontW fails for this face only.
  void setFontFaceFails(std::string_view face);

  // What GetDpiForWindow reports (96 unless set).
  void setDpi(std::uint32_t dpi);
  void setKeyDown(std::int32_t vk, bool down);
  // Another program has the clipboard open: OpenClipboard fails.
  void setClipboardHeldElsewhere(bool held);
  // Puts text on the clipboard as if another program had copied it.
  void putClipboardTextElsewhere(std::u16string_view text);

  // GDI objects the program made and has not deleted (stock objects are never counted).
  std::vector<GdiObject> liveObjects() const;
  std::size_t liveCount(GdiKind kind) const;
  std::optional<GdiObject> object(win::Handle h) const;
  // Device contexts that exist: memory contexts and those BeginPaint gave.
  std::size_t liveDcs() const;
  std::vector<DrawOp> drawOps() const;
  void clearDrawOps();

  // The frame the fake's AdjustWindowRectEx adds to a client rectangle for a captioned window.
  static constexpr std::int32_t kFrameSide = 3;
  static constexpr std::int32_t kFrameBottom = 3;
  static constexpr std::int32_t kFrameTop = 26;

  win::Rect windowRect(win::Handle window) const;
  win::Rect clientRect(win::Handle window) const;
  bool windowAlive(win::Handle window) const;
  bool windowVisible(win::Handle window) const;
  // The window procedure registered for a class, to send messages the way the system does.
  win::WndProcFn classProc(std::u16string_view className) const;

  // The message queue GetMessageW reads. When it is empty and no window needs painting, the
  // idle hook runs (it may post messages); when nothing comes of that either, GetMessageW would
  // block forever: the fake records a fault and returns -1.
  void postMessage(win::Handle window, std::uint32_t message, win::WParam w, win::LParam l);
  void setIdle(std::function<void()> idle);
  // Sends a message to a window's procedure, as the system does for input.
  win::LResult send(win::Handle window, std::uint32_t message, win::WParam w, win::LParam l);

  // What DefWindowProcW answers for a message: a value that says it came from there.
  static win::LResult defaultResult(std::uint32_t message) { return 0x7E570000 + message; }
  // What LoadCursorW gives for a system cursor id.
  static win::Handle cursorHandle(std::uintptr_t id) { return 0xC0000 + id; }
  static constexpr win::Handle kModule = 0x400000;

  win::Handle cursor() const;
  win::Handle capture() const;
  // The window TrackMouseEvent last asked a WM_MOUSELEAVE for (0: none).
  win::Handle leaveTracked() const;
  // A window timer that is set: its period in milliseconds. Timers never fire by themselves;
  // a test sends WM_TIMER.
  std::optional<std::uint32_t> timer(win::Handle window, std::uintptr_t id) const;

  bool clipboardOpen() const;
  std::size_t clipboardCloses() const;
  // The formats on the clipboard and the bytes of each block.
  std::map<std::uint32_t, std::vector<std::uint8_t>> clipboardContent() const;
  // Global blocks that still belong to the program (allocated, neither freed nor handed over).
  std::size_t programBlocks() const;

  // Misuse seen so far, in words.
  std::vector<std::string> faults() const;

  // The fake's entry points reach the model through these (not for tests).
  struct Model;
  Model& model() { return *model_; }
  std::mutex& mutex() const { return mu_; }
  // The caller holds the mutex for these two.
  void fault(std::string what);
  void recordLocked(std::string name, std::vector<std::int64_t> args, std::string text);

 private:
  FakeWin32();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Win32Call> calls_;
  std::vector<std::string> missing_;
  Model* model_;
};

}  // namespace tessavo::testing
