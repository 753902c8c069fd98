/*
 * Stands in for the user32, kernel32, gdi32 and dwmapi functions the program resolves by name:
 * setting up the singleton installs fakeResolve, which hands out the f-functions from kFunctions.
 * Each of those functions builds a Call, which takes the fake's mutex and records the call's name,
 * arguments and text. It then reads or changes a Model of windows, device contexts, GDI objects,
 * timers, clipboard and memory blocks. Misuse goes into a faults list instead of crashing. Window
 * procedures run with the lock released, so they can call back in. Tests steer failures, DPI, keys
 * and the idle hook, then read back calls, draw operations and model state.
 */
#include "tests/support/fake_win32.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "win32/api.h"
#include "win32/binding.h"
#include "win32/constants.h"

namespace tessavo::testing {
namespace {

// Sets only kind and colour; every other field keeps GdiObject's defaults.
GdiObject gdi(GdiKind kind, win::ColorRef colour = 0) {
  GdiObject o;
  o.kind = kind;
  o.colour = colour;
  return o;
}

}  // namespace

using win::Handle;
using win::LParam;
using win::LResult;
using win::Rect;
using win::WParam;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using i64 = std::int64_t;

// All mutable state of the fake, guarded by FakeWin32's mutex; reset replaces it wholesale with a
// fresh one.
struct FakeWin32::Model {
  struct Dc {
    Handle brush = 0, pen = 0, font = 0, bitmap = 0;
    i32 bkMode = 2;  // OPAQUE
    win::ColorRef textColour = 0;
    Handle window = 0;  // set for the device contexts BeginPaint gives
  };
  // A destroyed window stays in the map with alive false. Lookups can then tell a dead window from
  // a handle never made.
  struct Window {
    win::WndProcFn proc = nullptr;
    u32 style = 0;
    Rect rect;
    bool visible = false;
    bool invalid = false;
    bool alive = true;
  };
  // locks counts GlobalLock calls not yet matched by GlobalUnlock.
  struct Block {
    std::vector<std::uint8_t> bytes;
    i32 locks = 0;
    bool system = false;  // handed to the clipboard
  };

  // make adds 4 before returning, so the first handle is 0x1004, then 0x1008. Windows, device
  // contexts, objects and blocks share this counter, so no two of them get the same handle.
  Handle next = 0x1000;
  std::map<Handle, GdiObject> objects;  // stock objects included
  std::map<Handle, Dc> dcs;
  std::map<Handle, Window> windows;
  std::map<std::u16string, win::WndProcFn> classes;
  std::deque<win::Msg> queue;
  // GetMessageW runs this at most once per call, when it finds nothing to return.
  std::function<void()> idle;
  std::vector<DrawOp> ops;
  // Collected instead of thrown, so a test can check the list after the program has run.
  std::vector<std::string> faults;
  // Names of functions that should report failure; std::less<> lets failing() look up a
  // string_view without building a string.
  std::set<std::string, std::less<>> fails;
  std::string failingFace;
  u32 dpi = 96;
  std::set<i32> keysDown;
  Handle cursor = 0;
  Handle capture = 0;
  Handle leaveTracked = 0;  // the window TrackMouseEvent asked a WM_MOUSELEAVE for
  // Keyed by window and timer id, holding the last period given.
  std::map<std::pair<Handle, std::uintptr_t>, u32> timers;
  bool clipboardOpen = false;
  // Set by tests to act as another process holding the clipboard, which makes OpenClipboard return
  // 0.
  bool clipboardHeld = false;
  std::size_t clipboardCloses = 0;
  // Maps each clipboard format to the block that holds its data; those blocks carry system set.
  std::map<u32, Handle> clipboard;
  std::map<Handle, Block> blocks;

  Handle make() { return next += 4; }
  bool failing(std::string_view name) const { return fails.find(name) != fails.end(); }

  // Stock handles are kStockBase plus the index, and -1 maps to kDefaultBitmap. They sit apart
  // from the handles make counts up from 0x1000.
  static constexpr Handle kStockBase = 0x80000000;
  static constexpr Handle kDefaultBitmap = kStockBase + 0x100;

  // Created lazily on first request and marked stock, so DeleteObject leaves them and liveObjects
  // skips them. Index -1 gives a 1x1 bitmap, 0 to 5 brushes with NULL_BRUSH hollow, 6 to 8 pens (6
  // gets 0xFFFFFF, 7 and 8 get 0), and anything above 8 a font.
  Handle stock(i32 index) {
    const Handle h = index == -1 ? kDefaultBitmap : kStockBase + static_cast<Handle>(index);
    if (objects.count(h) == 0) {
      GdiObject o = gdi(GdiKind::brush);
      if (index == -1) {
        o.kind = GdiKind::bitmap;
        o.width = o.height = 1;
      } else if (index <= 5) {
        static const win::ColorRef brushes[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0, 0};
        o.colour = brushes[index];
        o.hollow = index == win::NULL_BRUSH;
      } else if (index <= 8) {
        o.kind = GdiKind::pen;
        o.colour = index == 6 ? 0xFFFFFF : 0;
      } else {
        o.kind = GdiKind::font;
      }
      o.stock = true;
      objects[h] = o;
    }
    return h;
  }

  // Window 0 means a memory device context, which starts with the default bitmap selected; a
  // window's device context holds no bitmap.
  Handle newDc(Handle window) {
    Dc dc;
    dc.brush = stock(0);  // WHITE_BRUSH
    dc.pen = stock(7);    // BLACK_PEN
    dc.font = stock(13);  // SYSTEM_FONT
    dc.bitmap = window == 0 ? stock(-1) : 0;
    dc.window = window;
    const Handle h = make();
    dcs[h] = dc;
    return h;
  }

  // Gives null once DeleteObject has erased the handle, or for a handle never made.
  const GdiObject* live(Handle h) const {
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : &it->second;
  }

  // Scans every open device context, both window and memory ones.
  bool selectedAnywhere(Handle h) const {
    for (const auto& [_, dc] : dcs) {
      if (dc.brush == h || dc.pen == h || dc.font == h || dc.bitmap == h) return true;
    }
    return false;
  }

  // Undoes what AdjustWindowRectEx adds for a captioned window. A window sized from an adjusted
  // rect therefore reports the client size that was asked for, with its origin at 0,0.
  Rect client(const Window& w) const {
    Rect r{0, 0, w.rect.Right - w.rect.Left, w.rect.Bottom - w.rect.Top};
    if ((w.style & win::WS_CAPTION) != 0) {
      r.Right -= 2 * kFrameSide;
      r.Bottom -= kFrameTop + kFrameBottom;
    }
    return r;
  }

  // Snapshots the device context's selections at draw time. An unknown device context yields only
  // name, dc and rect, and a hollow brush leaves brush empty.
  DrawOp op(std::string name, Handle dcHandle, const Rect& r) {
    DrawOp o;
    o.name = std::move(name);
    o.dc = dcHandle;
    o.rect = r;
    auto it = dcs.find(dcHandle);
    if (it == dcs.end()) return o;
    const Dc& dc = it->second;
    if (const GdiObject* b = live(dc.brush); b != nullptr && !b->hollow) o.brush = b->colour;
    if (const GdiObject* p = live(dc.pen); p != nullptr) o.pen = p->colour;
    o.font = dc.font;
    o.textColour = dc.textColour;
    o.bkMode = dc.bkMode;
    o.bitmap = dc.bitmap;
    return o;
  }
};

namespace {

FakeWin32& fake() {
  return FakeWin32::get();
}

// Combines a high surrogate with the next unit. For example, D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600, written as four bytes. A high surrogate at the very end is written on its
// own as three bytes.
std::string utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A null pointer yields an empty string rather than a crash.
std::string utf8(const char16_t* s) {
  return s == nullptr ? std::string() : utf8(std::u16string_view(s));
}

i64 h64(Handle h) {
  return static_cast<i64>(h);
}

// Holds the fake's lock for one entry point; records the call on the way in.
class Call {
 public:
  // The lock is held for the object's whole life, and the call is recorded under it, so the record
  // and the model change are seen together.
  Call(std::string name, std::vector<i64> args, std::string text = {})
      : lock_(fake().mutex()), m_(fake().model()) {
    fake().recordLocked(std::move(name), std::move(args), std::move(text));
  }
  FakeWin32::Model& m() { return m_; }
  // Runs under the lock this Call holds, which FakeWin32::fault relies on.
  void fault(std::string what) { fake().fault(std::move(what)); }
  // Needed before calling a window procedure, since the procedure may call fakes that take the
  // same non-recursive mutex; m() must not be used after this.
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  FakeWin32::Model& m_;
};

// --- user32: windows and messages ---

std::uint16_t fRegisterClassExW(const win::WndClassEx* wc) {
  // A failure set by setFails returns 0 before anything is stored. A wrong record size is only
  // logged as a fault, and registration goes on.
  Call c("RegisterClassExW", {h64(wc->Instance), h64(wc->Cursor), h64(wc->Background), wc->Style},
         utf8(wc->ClassName));
  if (c.m().failing("RegisterClassExW")) return 0;
  if (wc->Size != sizeof(win::WndClassEx)) c.fault("RegisterClassExW: wrong record size");
  const std::u16string name(wc->ClassName);
  // A second registration of the same name returns 0 but logs no fault.
  if (c.m().classes.count(name) != 0) return 0;  // already registered
  c.m().classes[name] = wc->WndProc;
  return 0xC100;
}

// The window is stored before WM_CREATE is sent, so calls the procedure makes during creation find
// it. An unknown class or a failure set by setFails returns 0 without any window.
Handle fCreateWindowExW(u32 ex, const char16_t* cls, const char16_t* title, u32 style, i32 x, i32 y,
                        i32 w, i32 h, Handle parent, Handle menu, Handle instance, void* param) {
  Call c("CreateWindowExW",
         {ex, style, x, y, w, h, h64(parent), h64(menu), h64(instance), param == nullptr ? 0 : 1},
         utf8(cls) + "|" + utf8(title));
  auto it = c.m().classes.find(std::u16string(cls));
  if (c.m().failing("CreateWindowExW") || it == c.m().classes.end()) return 0;
  FakeWin32::Model::Window window;
  window.proc = it->second;
  window.style = style;
  window.rect = {x, y, x + w, y + h};
  const Handle handle = c.m().make();
  c.m().windows[handle] = window;
  const win::WndProcFn proc = window.proc;
  // Released so the procedure can call back into the fake during WM_CREATE.
  c.unlock();
  // A procedure that refuses creation with -1 leaves the window dead in the map, and the caller
  // gets 0.
  if (proc(handle, win::WM_CREATE, 0, 0) == -1) {
    std::lock_guard lock(fake().mutex());
    fake().model().windows[handle].alive = false;
    return 0;
  }
  return handle;
}

// Records the call and gives the fixed result defaultResult chooses for the message; no other
// state changes.
LResult fDefWindowProcW(Handle window, u32 message, WParam w, LParam l) {
  Call c("DefWindowProcW", {h64(window), message, static_cast<i64>(w), l});
  return FakeWin32::defaultResult(message);
}

// Marking the window invalid makes the next UpdateWindow or GetMessageW produce WM_PAINT. The
// result is the earlier visibility, 1 or 0.
i32 fShowWindow(Handle window, i32 cmd) {
  Call c("ShowWindow", {h64(window), cmd});
  auto& w = c.m().windows[window];
  const bool was = w.visible;
  w.visible = true;
  w.invalid = true;
  return was ? 1 : 0;
}

// Sends WM_PAINT straight to the procedure, and only for a visible invalid window. BeginPaint
// clears the invalid mark, not this function.
i32 fUpdateWindow(Handle window) {
  Call c("UpdateWindow", {h64(window)});
  auto it = c.m().windows.find(window);
  if (it == c.m().windows.end() || !it->second.alive) return 0;
  if (!it->second.visible || !it->second.invalid) return 1;
  const win::WndProcFn proc = it->second.proc;
  c.unlock();
  proc(window, win::WM_PAINT, 0, 0);
  return 1;
}

// The queue comes first, and WM_QUIT makes it return 0. Next it makes up WM_PAINT for the first
// visible invalid window in handle order. Otherwise it runs idle once, outside the lock, and looks
// again.
i32 fGetMessageW(win::Msg* msg, Handle window, u32 min, u32 max) {
  for (bool idled = false;; idled = true) {
    std::function<void()> idle;
    {
      Call c("GetMessageW", {h64(window), min, max});
      if (c.m().failing("GetMessageW")) return -1;
      if (!c.m().queue.empty()) {
        *msg = c.m().queue.front();
        c.m().queue.pop_front();
        return msg->Message == win::WM_QUIT ? 0 : 1;
      }
      for (const auto& [h, w] : c.m().windows) {
        if (w.alive && w.visible && w.invalid) {
          *msg = {};
          msg->Hwnd = h;
          msg->Message = win::WM_PAINT;
          return 1;
        }
      }
      // A second empty pass, or no idle hook at all, would block forever in the real system, so it
      // logs a fault and returns -1.
      if (idled || !c.m().idle) {
        c.fault("GetMessageW: nothing will ever arrive, the loop would wait forever");
        return -1;
      }
      idle = c.m().idle;
    }
    idle();
  }
}

i32 fTranslateMessage(const win::Msg* msg) {
  Call c("TranslateMessage", {msg->Message});
  return 0;
}

// Messages for a dead or unknown window are dropped with 0; otherwise the procedure runs unlocked
// and its result is returned.
LResult fDispatchMessageW(const win::Msg* msg) {
  Call c("DispatchMessageW",
         {h64(msg->Hwnd), msg->Message, static_cast<i64>(msg->WParam_), msg->LParam_});
  auto it = c.m().windows.find(msg->Hwnd);
  if (it == c.m().windows.end() || !it->second.alive) return 0;
  const win::WndProcFn proc = it->second.proc;
  c.unlock();
  return proc(msg->Hwnd, msg->Message, msg->WParam_, msg->LParam_);
}

// Queued behind any earlier messages, with the exit code carried in WParam.
void fPostQuitMessage(i32 code) {
  Call c("PostQuitMessage", {code});
  win::Msg quit;
  quit.Message = win::WM_QUIT;
  quit.WParam_ = static_cast<WParam>(code);
  c.m().queue.push_back(quit);
}

// WM_DESTROY reaches the procedure while the window is still alive. The lock is then taken again
// to mark it dead and drop any mouse capture it held.
i32 fDestroyWindow(Handle window) {
  Call c("DestroyWindow", {h64(window)});
  auto it = c.m().windows.find(window);
  if (it == c.m().windows.end() || !it->second.alive) {
    c.fault("DestroyWindow: no such window");
    return 0;
  }
  const win::WndProcFn proc = it->second.proc;
  c.unlock();
  proc(window, win::WM_DESTROY, 0, 0);
  std::lock_guard lock(fake().mutex());
  auto& m = fake().model();
  m.windows[window].alive = false;
  if (m.capture == window) m.capture = 0;
  return 1;
}

// Only captioned styles grow the rect; others come back unchanged. The menu and extended style are
// only recorded.
i32 fAdjustWindowRectEx(Rect* r, u32 style, i32 menu, u32 ex) {
  Call c("AdjustWindowRectEx", {r->Left, r->Top, r->Right, r->Bottom, style, menu, ex});
  if ((style & win::WS_CAPTION) != 0) {
    r->Left -= FakeWin32::kFrameSide;
    r->Right += FakeWin32::kFrameSide;
    r->Top -= FakeWin32::kFrameTop;
    r->Bottom += FakeWin32::kFrameBottom;
  }
  return 1;
}

// The insert-after handle is only recorded. A move keeps the old size, and a resize then measures
// from the new left and top. For example, {10,10,110,60} moved to 0,0 and sized 200 by 100 becomes
// {0,0,200,100}.
i32 fSetWindowPos(Handle window, Handle after, i32 x, i32 y, i32 cx, i32 cy, u32 flags) {
  Call c("SetWindowPos", {h64(window), h64(after), x, y, cx, cy, flags});
  auto it = c.m().windows.find(window);
  if (it == c.m().windows.end()) return 0;
  Rect& r = it->second.rect;
  if ((flags & win::SWP_NOMOVE) == 0) {
    r = {x, y, x + (r.Right - r.Left), y + (r.Bottom - r.Top)};
  }
  if ((flags & 0x0001) == 0) {  // SWP_NOSIZE
    r.Right = r.Left + cx;
    r.Bottom = r.Top + cy;
  }
  return 1;
}

// Clears the invalid mark so GetMessageW stops making WM_PAINT. The paint rect is always the whole
// client area.
Handle fBeginPaint(Handle window, win::PaintStruct* ps) {
  Call c("BeginPaint", {h64(window)});
  auto it = c.m().windows.find(window);
  if (it == c.m().windows.end()) return 0;
  it->second.invalid = false;
  *ps = {};
  ps->Hdc = c.m().newDc(window);
  ps->RcPaint = c.m().client(it->second);
  return ps->Hdc;
}

// The device context must be the one BeginPaint gave this same window; it is erased, which liveDcs
// shows.
i32 fEndPaint(Handle window, const win::PaintStruct* ps) {
  Call c("EndPaint", {h64(window), h64(ps->Hdc)});
  auto it = c.m().dcs.find(ps->Hdc);
  if (it == c.m().dcs.end() || it->second.window != window) {
    c.fault("EndPaint: not the device context BeginPaint gave");
    return 0;
  }
  c.m().dcs.erase(it);
  return 1;
}

Handle fLoadCursorW(Handle instance, const char16_t* id) {
  // The cursor id is an integer resource id passed in a pointer, so it is recorded as a number.
  const auto n = reinterpret_cast<std::uintptr_t>(id);
  Call c("LoadCursorW", {h64(instance), static_cast<i64>(n)});
  return FakeWin32::cursorHandle(n);
}

i32 fSetProcessDPIAware() {
  Call c("SetProcessDPIAware", {});
  return 1;
}

u32 fGetDpiForWindow(Handle window) {
  Call c("GetDpiForWindow", {h64(window)});
  // 96 unless a test sets another value through setDpi; the window handle is ignored.
  return c.m().dpi;
}

i32 fInvalidateRect(Handle window, const Rect* r, i32 erase) {
  // The rect and erase flag are only recorded: the whole window becomes invalid. An unknown window
  // is ignored, yet the call still returns 1.
  Call c("InvalidateRect", {h64(window), r == nullptr ? 0 : 1, erase});
  auto it = c.m().windows.find(window);
  if (it != c.m().windows.end()) it->second.invalid = true;
  return 1;
}

i32 fGetClientRect(Handle window, Rect* r) {
  Call c("GetClientRect", {h64(window)});
  auto it = c.m().windows.find(window);
  if (it == c.m().windows.end()) return 0;
  *r = c.m().client(it->second);
  return 1;
}

// --- user32: drawing ---

i32 fFillRect(Handle dc, const Rect* r, Handle brush) {
  // Colour comes from the brush argument, not the device context. A deleted or non-brush handle
  // leaves brush empty and returns 0, but the operation is still logged.
  Call c("FillRect", {h64(dc), r->Left, r->Top, r->Right, r->Bottom, h64(brush)});
  if (c.m().dcs.count(dc) == 0) c.fault("FillRect: no such device context");
  DrawOp o = c.m().op("FillRect", dc, *r);
  o.brush.reset();
  if (const GdiObject* b = c.m().live(brush); b != nullptr && b->kind == GdiKind::brush) {
    o.brush = b->colour;
  }
  c.m().ops.push_back(o);
  return o.brush ? 1 : 0;
}

i32 fDrawTextW(Handle dc, const char16_t* text, i32 n, Rect* r, u32 format) {
  // A negative length means the text ends at its first zero unit.
  const std::u16string_view s =
      n < 0 ? std::u16string_view(text) : std::u16string_view(text, static_cast<std::size_t>(n));
  Call c("DrawTextW", {h64(dc), n, r->Left, r->Top, r->Right, r->Bottom, format}, utf8(s));
  if (c.m().dcs.count(dc) == 0) c.fault("DrawTextW: no such device context");
  DrawOp o = c.m().op("DrawTextW", dc, *r);
  o.text = utf8(s);
  o.format = format;
  c.m().ops.push_back(o);
  // Returns 16 whatever the text and format.
  return 16;
}

// --- user32: pointer and keyboard ---

Handle fSetCursor(Handle cursor) {
  Call c("SetCursor", {h64(cursor)});
  // Returns the cursor set before, as the real call does.
  return std::exchange(c.m().cursor, cursor);
}

std::int16_t fGetKeyState(i32 vk) {
  Call c("GetKeyState", {vk});
  // A held key reports both the down bit and the toggle bit, so the int16 result is negative.
  return c.m().keysDown.count(vk) != 0 ? static_cast<std::int16_t>(0x8000 | 0x0001) : 0;
}

Handle fSetCapture(Handle window) {
  Call c("SetCapture", {h64(window)});
  // Returns the window that held the capture before.
  return std::exchange(c.m().capture, window);
}

i32 fReleaseCapture() {
  Call c("ReleaseCapture", {});
  // Capture is cleared before the notice, so the procedure that handles WM_CAPTURECHANGED already
  // sees none.
  const Handle lost = std::exchange(c.m().capture, 0);
  auto it = c.m().windows.find(lost);
  if (lost == 0 || it == c.m().windows.end() || !it->second.alive) return 1;
  // As the system does: the window that loses the capture is told at once, inside the call.
  const win::WndProcFn proc = it->second.proc;
  c.unlock();
  proc(lost, win::WM_CAPTURECHANGED, 0, 0);
  return 1;
}

i32 fTrackMouseEvent(win::MouseTracking* t) {
  Call c("TrackMouseEvent", {t->Size, t->Flags, h64(t->Track), t->HoverTime});
  if (t->Size != sizeof(win::MouseTracking)) {
    c.fault("TrackMouseEvent: wrong record size");
    return 0;
  }
  // Only a leave request is kept, and a later request replaces the earlier window. The hover time
  // is only recorded.
  if ((t->Flags & win::TME_LEAVE) != 0) c.m().leaveTracked = t->Track;
  return 1;
}

std::uintptr_t fSetTimer(Handle window, std::uintptr_t id, u32 elapse, void* proc) {
  Call c("SetTimer", {h64(window), static_cast<i64>(id), elapse, proc == nullptr ? 0 : 1});
  // Nothing here ever posts WM_TIMER; tests read the period back through timer().
  c.m().timers[{window, id}] = elapse;  // setting it again restarts it
  return id;
}

i32 fKillTimer(Handle window, std::uintptr_t id) {
  Call c("KillTimer", {h64(window), static_cast<i64>(id)});
  // Returns 1 only if the timer existed.
  return c.m().timers.erase({window, id}) != 0 ? 1 : 0;
}

// --- user32: clipboard ---

i32 fOpenClipboard(Handle owner) {
  // Held elsewhere or set to fail: returns 0 with no fault. Opening twice is a fault, yet the call
  // still succeeds.
  Call c("OpenClipboard", {h64(owner)});
  if (c.m().clipboardHeld || c.m().failing("OpenClipboard")) return 0;
  if (c.m().clipboardOpen) c.fault("OpenClipboard: already open");
  c.m().clipboardOpen = true;
  return 1;
}

i32 fCloseClipboard() {
  Call c("CloseClipboard", {});
  if (!c.m().clipboardOpen) {
    c.fault("CloseClipboard: the clipboard is not open");
    return 0;
  }
  c.m().clipboardOpen = false;
  // Counts only successful closes, so a test can check each open was paired.
  ++c.m().clipboardCloses;
  return 1;
}

// Frees every block the clipboard owns along with the format map.
void dropClipboardContent(FakeWin32::Model& m) {
  for (const auto& [_, block] : m.clipboard) m.blocks.erase(block);
  m.clipboard.clear();
}

i32 fEmptyClipboard() {
  Call c("EmptyClipboard", {});
  if (!c.m().clipboardOpen) {
    c.fault("EmptyClipboard: the clipboard is not open");
    return 0;
  }
  dropClipboardContent(c.m());
  return 1;
}

Handle fSetClipboardData(u32 format, Handle block) {
  // The clipboard takes ownership: the block is marked system, and a block already held for that
  // format is freed. A block that is still locked is logged as a fault, but it is accepted anyway.
  Call c("SetClipboardData", {format, h64(block)});
  if (!c.m().clipboardOpen) {
    c.fault("SetClipboardData: the clipboard is not open");
    return 0;
  }
  if (c.m().failing("SetClipboardData")) return 0;
  auto it = c.m().blocks.find(block);
  if (it == c.m().blocks.end()) {
    c.fault("SetClipboardData: no such block");
    return 0;
  }
  if (it->second.locks != 0) c.fault("SetClipboardData: the block is still locked");
  if (auto old = c.m().clipboard.find(format); old != c.m().clipboard.end()) {
    c.m().blocks.erase(old->second);
  }
  it->second.system = true;
  c.m().clipboard[format] = block;
  return block;
}

// --- kernel32 ---

Handle fGetModuleHandleW(const char16_t* name) {
  Call c("GetModuleHandleW", {name == nullptr ? 0 : 1});
  // Returns the same fixed module handle whatever name is asked for.
  return FakeWin32::kModule;
}

Handle fGlobalAlloc(u32 flags, std::size_t size) {
  // Flags are only recorded. The bytes are filled with 0xCD rather than zero, so bytes the program
  // never wrote do not read as zero.
  Call c("GlobalAlloc", {flags, static_cast<i64>(size)});
  if (c.m().failing("GlobalAlloc")) return 0;
  const Handle h = c.m().make();
  c.m().blocks[h].bytes.assign(size, 0xCD);
  return h;
}

void* fGlobalLock(Handle block) {
  // Returns a pointer into the block's vector, which stays valid until the block is freed; each
  // lock must be matched by an unlock.
  Call c("GlobalLock", {h64(block)});
  auto it = c.m().blocks.find(block);
  if (it == c.m().blocks.end() || c.m().failing("GlobalLock")) return nullptr;
  ++it->second.locks;
  return it->second.bytes.data();
}

// Returns 1 while other locks remain and 0 on the last. Two locks then two unlocks give 1, then 0.
i32 fGlobalUnlock(Handle block) {
  Call c("GlobalUnlock", {h64(block)});
  auto it = c.m().blocks.find(block);
  if (it == c.m().blocks.end() || it->second.locks == 0) {
    c.fault("GlobalUnlock: the block is not locked");
    return 0;
  }
  return --it->second.locks > 0 ? 1 : 0;
}

// Returns 0 on success and the handle on failure. A block owned by the clipboard, or still locked,
// is logged as a fault but is freed all the same.
Handle fGlobalFree(Handle block) {
  Call c("GlobalFree", {h64(block)});
  auto it = c.m().blocks.find(block);
  if (it == c.m().blocks.end()) {
    c.fault("GlobalFree: no such block");
    return block;
  }
  if (it->second.system) c.fault("GlobalFree: the block belongs to the clipboard");
  if (it->second.locks != 0) c.fault("GlobalFree: the block is still locked");
  c.m().blocks.erase(it);
  return 0;
}

// --- gdi32 ---

Handle fCreateSolidBrush(win::ColorRef colour) {
  // A failure set by setFails returns 0 and creates nothing.
  Call c("CreateSolidBrush", {colour});
  if (c.m().failing("CreateSolidBrush")) return 0;
  const Handle h = c.m().make();
  c.m().objects[h] = gdi(GdiKind::brush, colour);
  return h;
}

Handle fCreatePen(i32 style, i32 width, win::ColorRef colour) {
  Call c("CreatePen", {style, width, colour});
  if (c.m().failing("CreatePen")) return 0;
  const Handle h = c.m().make();
  GdiObject o = gdi(GdiKind::pen, colour);
  o.width = width;
  c.m().objects[h] = o;
  return h;
}

Handle fCreateFontW(i32 height, i32 width, i32 escapement, i32 orientation, i32 weight, u32 italic,
                    u32 underline, u32 strikeOut, u32 charset, u32 outPrecision, u32 clipPrecision,
                    u32 quality, u32 pitchAndFamily, const char16_t* face) {
  Call c("CreateFontW",
         {height, width, escapement, orientation, weight, italic, underline, strikeOut, charset,
          outPrecision, clipPrecision, quality, pitchAndFamily},
         utf8(face));
  // Fails for any face equal to the one setFontFaceFails named, as well as through setFails.
  if (c.m().failing("CreateFontW") || utf8(face) == c.m().failingFace) return 0;
  const Handle h = c.m().make();
  GdiObject o = gdi(GdiKind::font);
  o.height = height;
  o.weight = weight;
  o.face = utf8(face);
  c.m().objects[h] = o;
  return h;
}

// Each kind fills its own slot in the device context, and the handle that slot held before is
// returned. Handle 0 returns 0 without a fault, while a deleted handle is a fault.
Handle fSelectObject(Handle dcHandle, Handle object) {
  Call c("SelectObject", {h64(dcHandle), h64(object)});
  auto it = c.m().dcs.find(dcHandle);
  if (it == c.m().dcs.end()) {
    c.fault("SelectObject: no such device context");
    return 0;
  }
  const GdiObject* o = c.m().live(object);
  if (o == nullptr) {
    if (object != 0) c.fault("SelectObject: a deleted or unknown object");
    return 0;
  }
  auto& dc = it->second;
  switch (o->kind) {
    case GdiKind::brush:
      return std::exchange(dc.brush, object);
    case GdiKind::pen:
      return std::exchange(dc.pen, object);
    case GdiKind::font:
      return std::exchange(dc.font, object);
    case GdiKind::bitmap:
      // Only memory device contexts take bitmaps: on a window's device context the call returns 0
      // and logs no fault.
      if (dc.window != 0) return 0;  // only memory device contexts take bitmaps
      // A non-stock bitmap may sit in only one device context at a time; stock bitmaps are exempt.
      if (!o->stock && c.m().selectedAnywhere(object)) {
        c.fault("SelectObject: the bitmap is selected into another device context");
        return 0;
      }
      return std::exchange(dc.bitmap, object);
  }
  return 0;
}

// Stock objects report success but stay. An object still selected anywhere is refused with a
// fault, so the program must first select the old object back.
i32 fDeleteObject(Handle object) {
  Call c("DeleteObject", {h64(object)});
  if (object == 0) return 0;
  const GdiObject* o = c.m().live(object);
  if (o == nullptr) {
    c.fault("DeleteObject: a deleted or unknown object");
    return 0;
  }
  if (o->stock) return 1;
  if (c.m().selectedAnywhere(object)) {
    c.fault("DeleteObject: the object is still selected into a device context");
    return 0;
  }
  c.m().objects.erase(object);
  return 1;
}

i32 fRoundRect(Handle dc, i32 l, i32 t, i32 r, i32 b, i32 w, i32 h) {
  Call c("RoundRect", {h64(dc), l, t, r, b, w, h});
  if (c.m().dcs.count(dc) == 0) c.fault("RoundRect: no such device context");
  // Corner sizes are kept on the draw operation so tests can check the rounding asked for.
  DrawOp o = c.m().op("RoundRect", dc, {l, t, r, b});
  o.cornerW = w;
  o.cornerH = h;
  c.m().ops.push_back(o);
  return 1;
}

i32 fEllipse(Handle dc, i32 l, i32 t, i32 r, i32 b) {
  Call c("Ellipse", {h64(dc), l, t, r, b});
  if (c.m().dcs.count(dc) == 0) c.fault("Ellipse: no such device context");
  c.m().ops.push_back(c.m().op("Ellipse", dc, {l, t, r, b}));
  return 1;
}

i32 fSetBkMode(Handle dc, i32 mode) {
  Call c("SetBkMode", {h64(dc), mode});
  auto it = c.m().dcs.find(dc);
  if (it == c.m().dcs.end()) return 0;
  // Returns the previous mode, or 0 for an unknown device context.
  return std::exchange(it->second.bkMode, mode);
}

win::ColorRef fSetTextColor(Handle dc, win::ColorRef colour) {
  Call c("SetTextColor", {h64(dc), colour});
  auto it = c.m().dcs.find(dc);
  if (it == c.m().dcs.end()) return 0xFFFFFFFF;  // CLR_INVALID
  return std::exchange(it->second.textColour, colour);
}

// The argument is only recorded: the result is a fresh memory device context holding the default
// bitmap.
Handle fCreateCompatibleDC(Handle dc) {
  Call c("CreateCompatibleDC", {h64(dc)});
  if (c.m().failing("CreateCompatibleDC")) return 0;
  return c.m().newDc(0);
}

// The bitmap is only sized, never selected; SelectObject puts it in a memory device context.
Handle fCreateCompatibleBitmap(Handle dc, i32 w, i32 h) {
  Call c("CreateCompatibleBitmap", {h64(dc), w, h});
  if (c.m().failing("CreateCompatibleBitmap")) return 0;
  const Handle bitmap = c.m().make();
  GdiObject o = gdi(GdiKind::bitmap);
  o.width = w;
  o.height = h;
  c.m().objects[bitmap] = o;
  return bitmap;
}

// Both device contexts must exist, or the call fails with a fault. The rect is built from position
// and size, so x 5 and w 10 give left 5 and right 15. The bitmap shown is the source's.
i32 fBitBlt(Handle dst, i32 x, i32 y, i32 w, i32 h, Handle src, i32 sx, i32 sy, u32 rop) {
  Call c("BitBlt", {h64(dst), x, y, w, h, h64(src), sx, sy, rop});
  if (c.m().dcs.count(dst) == 0 || c.m().dcs.count(src) == 0) {
    c.fault("BitBlt: no such device context");
    return 0;
  }
  DrawOp o = c.m().op("BitBlt", dst, {x, y, x + w, y + h});
  o.sourceDc = src;
  o.bitmap = c.m().dcs[src].bitmap;
  c.m().ops.push_back(o);
  return 1;
}

// Only memory device contexts should end here; a window's device context is still erased, but with
// a fault.
i32 fDeleteDC(Handle dc) {
  Call c("DeleteDC", {h64(dc)});
  auto it = c.m().dcs.find(dc);
  if (it == c.m().dcs.end()) {
    c.fault("DeleteDC: no such device context");
    return 0;
  }
  if (it->second.window != 0) c.fault("DeleteDC: a window's device context goes with EndPaint");
  c.m().dcs.erase(it);
  return 1;
}

Handle fGetStockObject(i32 index) {
  Call c("GetStockObject", {index});
  return c.m().stock(index);
}

// --- dwmapi ---

i32 fDwmSetWindowAttribute(Handle window, u32 attribute, const void* value, u32 size) {
  // The value is recorded only when it is four bytes, otherwise as -1. The call always returns 0.
  i32 v = -1;
  if (size == sizeof v) std::memcpy(&v, value, sizeof v);
  Call c("DwmSetWindowAttribute", {h64(window), attribute, v, size});
  return 0;
}

struct Entry {
  const char* name;
  void* fn;
};

// The static_cast makes each fake's signature match the program's declaration exactly.
#define FAKE(name)                                                                    \
  Entry {                                                                             \
#name, reinterpret_cast < void*>(static_cast <decltype(win::name)::Fn>(&f##name)) \
  }

// Lookup table for fakeResolve. A fake whose signature differs from the program's declaration
// fails to compile through FAKE's static_cast.
const Entry kFunctions[] = {
    FAKE(RegisterClassExW),
    FAKE(CreateWindowExW),
    FAKE(DefWindowProcW),
    FAKE(ShowWindow),
    FAKE(UpdateWindow),
    FAKE(GetMessageW),
    FAKE(TranslateMessage),
    FAKE(DispatchMessageW),
    FAKE(PostQuitMessage),
    FAKE(DestroyWindow),
    FAKE(AdjustWindowRectEx),
    FAKE(SetWindowPos),
    FAKE(BeginPaint),
    FAKE(EndPaint),
    FAKE(LoadCursorW),
    FAKE(SetProcessDPIAware),
    FAKE(GetDpiForWindow),
    FAKE(InvalidateRect),
    FAKE(FillRect),
    FAKE(DrawTextW),
    FAKE(GetClientRect),
    FAKE(SetCursor),
    FAKE(GetKeyState),
    FAKE(SetCapture),
    FAKE(ReleaseCapture),
    FAKE(TrackMouseEvent),
    FAKE(SetTimer),
    FAKE(KillTimer),
    FAKE(OpenClipboard),
    FAKE(CloseClipboard),
    FAKE(EmptyClipboard),
    FAKE(SetClipboardData),
    FAKE(GetModuleHandleW),
    FAKE(GlobalAlloc),
    FAKE(GlobalLock),
    FAKE(GlobalUnlock),
    FAKE(GlobalFree),
    FAKE(CreateSolidBrush),
    FAKE(CreatePen),
    FAKE(CreateFontW),
    FAKE(SelectObject),
    FAKE(DeleteObject),
    FAKE(RoundRect),
    FAKE(Ellipse),
    FAKE(SetBkMode),
    FAKE(SetTextColor),
    FAKE(CreateCompatibleDC),
    FAKE(CreateCompatibleBitmap),
    FAKE(BitBlt),
    FAKE(DeleteDC),
    FAKE(GetStockObject),
    FAKE(DwmSetWindowAttribute),
};

#undef FAKE

// The library is ignored. A name marked missing, or not in the table, resolves to null, as an
// absent export would.
void* fakeResolve(win::Library, const char* name) {
  if (FakeWin32::get().missing(name)) return nullptr;
  for (const auto& e : kFunctions) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace

FakeWin32::FakeWin32() : model_(new Model()) {}

// The first call creates the fake and installs the resolver, so the program's lookups reach the
// fakes only after some code has called get.
FakeWin32& FakeWin32::get() {
  // Immortal: background tasks may still call in while the test process ends.
  static FakeWin32& fake = []() -> FakeWin32& {
    auto* f = new FakeWin32();
    win::setResolver(&fakeResolve);
    return *f;
  }();
  return fake;
}

// The new Model also restarts the handle counter and drops failures, the idle hook, DPI and held
// keys. Handles from one test can therefore reappear in the next.
void FakeWin32::reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
  missing_.clear();
  *model_ = Model();
}

std::vector<Win32Call> FakeWin32::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Copies matching calls under the lock, so the result cannot change while the caller reads it.
std::vector<Win32Call> FakeWin32::callsTo(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Win32Call> out;
  for (const auto& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::size_t FakeWin32::count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Win32Call& c) { return c.name == name; }));
}

// For callers that do not hold the lock; Call goes to recordLocked directly.
void FakeWin32::record(std::string name, std::vector<std::int64_t> args, std::string text) {
  std::lock_guard lock(mu_);
  recordLocked(std::move(name), std::move(args), std::move(text));
}

// Wakes waitForCalls after every record.
void FakeWin32::recordLocked(std::string name, std::vector<std::int64_t> args, std::string text) {
  calls_.push_back({std::move(name), std::move(args), std::move(text)});
  cv_.notify_all();
}

// Counts every matching call since the last reset, including those made before the wait began.
bool FakeWin32::waitForCalls(std::string_view name, std::size_t n,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               calls_.begin(), calls_.end(), [&](const Win32Call& c) { return c.name == name; })) >=
           n;
  });
}

// Erasing first keeps each name in the list at most once.
void FakeWin32::setMissing(std::string_view name, bool missing) {
  std::lock_guard lock(mu_);
  std::erase(missing_, std::string(name));
  if (missing) missing_.emplace_back(name);
}

// Takes the lock itself; fakeResolve calls it without holding the lock.
bool FakeWin32::missing(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::find(missing_.begin(), missing_.end(), name) != missing_.end();
}

void FakeWin32::setFails(std::string_view name, bool fails) {
  std::lock_guard lock(mu_);
  if (fails) {
    model_->fails.emplace(name);
  } else if (auto it = model_->fails.find(name); it != model_->fails.end()) {
    model_->fails.erase(it);
  }
}

// Only one face fails at a time; a new call replaces the last.
void FakeWin32::setFontFaceFails(std::string_view face) {
  std::lock_guard lock(mu_);
  model_->failingFace = face;
}

void FakeWin32::setDpi(std::uint32_t dpi) {
  std::lock_guard lock(mu_);
  model_->dpi = dpi;
}

void FakeWin32::setKeyDown(std::int32_t vk, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    model_->keysDown.insert(vk);
  } else {
    model_->keysDown.erase(vk);
  }
}

void FakeWin32::setClipboardHeldElsewhere(bool held) {
  std::lock_guard lock(mu_);
  model_->clipboardHeld = held;
}

// Replaces all content with one text block: UTF-16 units in host byte order plus a zero
// terminator, which resize supplies. For example, "ab" becomes 6 bytes, the last two zero.
void FakeWin32::putClipboardTextElsewhere(std::u16string_view text) {
  std::lock_guard lock(mu_);
  dropClipboardContent(*model_);
  const Handle h = model_->make();
  auto& block = model_->blocks[h];
  block.system = true;
  block.bytes.resize((text.size() + 1) * 2);
  std::memcpy(block.bytes.data(), text.data(), text.size() * 2);
  model_->clipboard[win::CF_UNICODETEXT] = h;
}

std::vector<GdiObject> FakeWin32::liveObjects() const {
  std::lock_guard lock(mu_);
  std::vector<GdiObject> out;
  for (const auto& [_, o] : model_->objects) {
    if (!o.stock) out.push_back(o);
  }
  return out;
}

// Gets its lock through liveObjects, so it takes none of its own.
std::size_t FakeWin32::liveCount(GdiKind kind) const {
  std::size_t n = 0;
  for (const auto& o : liveObjects()) n += o.kind == kind ? 1 : 0;
  return n;
}

std::optional<GdiObject> FakeWin32::object(win::Handle h) const {
  std::lock_guard lock(mu_);
  const GdiObject* o = model_->live(h);
  return o == nullptr ? std::nullopt : std::optional<GdiObject>(*o);
}

// Counts open window and memory device contexts alike, so a missing EndPaint or DeleteDC shows
// here.
std::size_t FakeWin32::liveDcs() const {
  std::lock_guard lock(mu_);
  return model_->dcs.size();
}

std::vector<DrawOp> FakeWin32::drawOps() const {
  std::lock_guard lock(mu_);
  return model_->ops;
}

void FakeWin32::clearDrawOps() {
  std::lock_guard lock(mu_);
  model_->ops.clear();
}

// A dead window still reports its last rect; only an unknown handle gives an empty rect.
win::Rect FakeWin32::windowRect(win::Handle window) const {
  std::lock_guard lock(mu_);
  auto it = model_->windows.find(window);
  return it == model_->windows.end() ? win::Rect{} : it->second.rect;
}

win::Rect FakeWin32::clientRect(win::Handle window) const {
  std::lock_guard lock(mu_);
  auto it = model_->windows.find(window);
  return it == model_->windows.end() ? win::Rect{} : model_->client(it->second);
}

bool FakeWin32::windowAlive(win::Handle window) const {
  std::lock_guard lock(mu_);
  auto it = model_->windows.find(window);
  return it != model_->windows.end() && it->second.alive;
}

bool FakeWin32::windowVisible(win::Handle window) const {
  std::lock_guard lock(mu_);
  auto it = model_->windows.find(window);
  return it != model_->windows.end() && it->second.visible;
}

win::WndProcFn FakeWin32::classProc(std::u16string_view className) const {
  std::lock_guard lock(mu_);
  auto it = model_->classes.find(std::u16string(className));
  return it == model_->classes.end() ? nullptr : it->second;
}

// Neither recorded nor checked. GetMessageW hands it out in order, ahead of any WM_PAINT it would
// make up.
void FakeWin32::postMessage(win::Handle window, std::uint32_t message, win::WParam w,
                            win::LParam l) {
  std::lock_guard lock(mu_);
  win::Msg msg;
  msg.Hwnd = window;
  msg.Message = message;
  msg.WParam_ = w;
  msg.LParam_ = l;
  model_->queue.push_back(msg);
}

void FakeWin32::setIdle(std::function<void()> idle) {
  std::lock_guard lock(mu_);
  model_->idle = std::move(idle);
}

// Calls the procedure directly with the lock released and records nothing; a dead or unknown
// window gives 0.
win::LResult FakeWin32::send(win::Handle window, std::uint32_t message, win::WParam w,
                             win::LParam l) {
  win::WndProcFn proc = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = model_->windows.find(window);
    if (it == model_->windows.end() || !it->second.alive) return 0;
    proc = it->second.proc;
  }
  return proc(window, message, w, l);
}

win::Handle FakeWin32::cursor() const {
  std::lock_guard lock(mu_);
  return model_->cursor;
}

win::Handle FakeWin32::capture() const {
  std::lock_guard lock(mu_);
  return model_->capture;
}

win::Handle FakeWin32::leaveTracked() const {
  std::lock_guard lock(mu_);
  return model_->leaveTracked;
}

std::optional<std::uint32_t> FakeWin32::timer(win::Handle window, std::uintptr_t id) const {
  std::lock_guard lock(mu_);
  auto it = model_->timers.find({window, id});
  return it == model_->timers.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

bool FakeWin32::clipboardOpen() const {
  std::lock_guard lock(mu_);
  return model_->clipboardOpen;
}

std::size_t FakeWin32::clipboardCloses() const {
  std::lock_guard lock(mu_);
  return model_->clipboardCloses;
}

// at() throws if a clipboard format points to a block that is gone.
std::map<std::uint32_t, std::vector<std::uint8_t>> FakeWin32::clipboardContent() const {
  std::lock_guard lock(mu_);
  std::map<std::uint32_t, std::vector<std::uint8_t>> out;
  for (const auto& [format, block] : model_->clipboard) {
    out[format] = model_->blocks.at(block).bytes;
  }
  return out;
}

// Blocks the clipboard does not own, which the program must still free.
std::size_t FakeWin32::programBlocks() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, b] : model_->blocks) n += b.system ? 0 : 1;
  return n;
}

std::vector<std::string> FakeWin32::faults() const {
  std::lock_guard lock(mu_);
  return model_->faults;
}

// Does not lock: callers must already hold the mutex, as each Call does.
void FakeWin32::fault(std::string what) {
  model_->faults.push_back(std::move(what));
}

}  // namespace tessavo::testing
