// The Windows functions the program calls, bound late by name (see win32_binding.h). One entry
// per function: library, name and signature in the records of win32_types.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/binding.h"
#include "win32/types.h"

namespace tessavo::win {

using i32 = std::int32_t;
using u32 = std::uint32_t;

// user32
inline Required<std::uint16_t(const WndClassEx*)> RegisterClassExW{Library::user32,
                                                                   "RegisterClassExW"};
// Sends WM_CREATE before it returns, so onCreate stores the handle before createMainWindow has it;
// the last three arguments are menu, instance and creation data.
inline Required<Handle(u32, const char16_t*, const char16_t*, u32, i32, i32, i32, i32, Handle,
                       Handle, Handle, void*)>
    CreateWindowExW{Library::user32, "CreateWindowExW"};
inline Required<LResult(Handle, u32, WParam, LParam)> DefWindowProcW{Library::user32,
                                                                     "DefWindowProcW"};
inline Required<i32(Handle, i32)> ShowWindow{Library::user32, "ShowWindow"};
inline Required<i32(Handle)> UpdateWindow{Library::user32, "UpdateWindow"};
// Returns 0 for WM_QUIT and -1 on failure, which runMessageLoop turns into its two exit statuses.
inline Required<i32(Msg*, Handle, u32, u32)> GetMessageW{Library::user32, "GetMessageW"};
inline Required<i32(const Msg*)> TranslateMessage{Library::user32, "TranslateMessage"};
inline Required<LResult(const Msg*)> DispatchMessageW{Library::user32, "DispatchMessageW"};
// Posts the WM_QUIT that makes GetMessageW return 0.
inline Required<void(i32)> PostQuitMessage{Library::user32, "PostQuitMessage"};
inline Required<i32(Handle)> DestroyWindow{Library::user32, "DestroyWindow"};
// Grows a client rectangle into the window rectangle for a style; the third argument says whether
// a menu bar is counted.
inline Required<i32(Rect*, u32, i32, u32)> AdjustWindowRectEx{Library::user32,
                                                              "AdjustWindowRectEx"};
// With SWP_NOMOVE the position arguments are ignored, and with SWP_NOZORDER the second,
// insert-after handle is ignored.
inline Required<i32(Handle, Handle, i32, i32, i32, i32, u32)> SetWindowPos{Library::user32,
                                                                           "SetWindowPos"};
// Returns the paint DC; each call must be paired with EndPaint on the same PaintStruct.
inline Required<Handle(Handle, PaintStruct*)> BeginPaint{Library::user32, "BeginPaint"};
inline Required<i32(Handle, const PaintStruct*)> EndPaint{Library::user32, "EndPaint"};
// With a null instance the name is a system cursor id such as IDC_ARROW, cast to a pointer.
inline Required<Handle(Handle, const char16_t*)> LoadCursorW{Library::user32, "LoadCursorW"};
inline Optional<i32()> SetProcessDPIAware{Library::user32, "SetProcessDPIAware"};
// Optional: onCreate keeps currentDpi at 96 when the function is absent or returns 0.
inline Optional<u32(Handle)> GetDpiForWindow{Library::user32, "GetDpiForWindow"};
// A null rectangle invalidates the whole client area; 0 as the last argument asks for no erase.
inline Required<i32(Handle, const Rect*, i32)> InvalidateRect{Library::user32, "InvalidateRect"};
inline Required<i32(Handle, const Rect*, Handle)> FillRect{Library::user32, "FillRect"};
inline Required<i32(Handle, const char16_t*, i32, Rect*, u32)> DrawTextW{Library::user32,
                                                                         "DrawTextW"};
inline Required<i32(Handle, Rect*)> GetClientRect{Library::user32, "GetClientRect"};
inline Required<Handle(Handle)> SetCursor{Library::user32, "SetCursor"};
// The sign bit of the result, KEY_STATE_DOWN, is set while the key is down.
inline Required<std::int16_t(i32)> GetKeyState{Library::user32, "GetKeyState"};
inline Required<Handle(Handle)> SetCapture{Library::user32, "SetCapture"};
inline Required<i32()> ReleaseCapture{Library::user32, "ReleaseCapture"};
// TME_LEAVE yields a single WM_MOUSELEAVE and then tracking ends, so it has to be requested again
// after each leave.
inline Required<i32(MouseTracking*)> TrackMouseEvent{Library::user32, "TrackMouseEvent"};
// With a null callback the timer posts WM_TIMER carrying its id as wParam, which wndProc compares
// with kCopyFailureTimer.
inline Required<std::uintptr_t(Handle, std::uintptr_t, u32, void*)> SetTimer{Library::user32,
                                                                             "SetTimer"};
inline Required<i32(Handle, std::uintptr_t)> KillTimer{Library::user32, "KillTimer"};
inline Required<i32(Handle)> OpenClipboard{Library::user32, "OpenClipboard"};
inline Required<i32()> CloseClipboard{Library::user32, "CloseClipboard"};
inline Required<i32()> EmptyClipboard{Library::user32, "EmptyClipboard"};
// Once it succeeds the system owns the memory block, which must then not be freed.
inline Required<Handle(u32, Handle)> SetClipboardData{Library::user32, "SetClipboardData"};

// kernel32
inline Required<Handle(const char16_t*)> GetModuleHandleW{Library::kernel32, "GetModuleHandleW"};
// GMEM_MOVEABLE memory, the kind the clipboard takes, is reached only through GlobalLock.
inline Required<Handle(u32, std::size_t)> GlobalAlloc{Library::kernel32, "GlobalAlloc"};
inline Required<void*(Handle)> GlobalLock{Library::kernel32, "GlobalLock"};
inline Required<i32(Handle)> GlobalUnlock{Library::kernel32, "GlobalUnlock"};
// Frees a clipboard block that was never handed to the system.
inline Required<Handle(Handle)> GlobalFree{Library::kernel32, "GlobalFree"};
// Windows 8, or 7 with KB2533623: what LoadLibraryExW's LOAD_LIBRARY_SEARCH_SYSTEM32, which
// every binding here relies on, needs too.
inline Required<i32(u32)> SetDefaultDllDirectories{Library::kernel32, "SetDefaultDllDirectories"};

// gdi32
inline Required<Handle(ColorRef)> CreateSolidBrush{Library::gdi32, "CreateSolidBrush"};
inline Required<Handle(i32, i32, ColorRef)> CreatePen{Library::gdi32, "CreatePen"};
inline Required<Handle(i32, i32, i32, i32, i32, u32, u32, u32, u32, u32, u32, u32, u32,
                       const char16_t*)>
    CreateFontW{Library::gdi32, "CreateFontW"};
// Returns the object it replaces, which should be selected back before the new one is deleted.
inline Required<Handle(Handle, Handle)> SelectObject{Library::gdi32, "SelectObject"};
inline Required<i32(Handle)> DeleteObject{Library::gdi32, "DeleteObject"};
// The last two arguments are the width and height of the corner ellipse; the selected pen outlines
// and the selected brush fills.
inline Required<i32(Handle, i32, i32, i32, i32, i32, i32)> RoundRect{Library::gdi32, "RoundRect"};
inline Required<i32(Handle, i32, i32, i32, i32)> Ellipse{Library::gdi32, "Ellipse"};
inline Required<i32(Handle, i32)> SetBkMode{Library::gdi32, "SetBkMode"};
inline Required<ColorRef(Handle, ColorRef)> SetTextColor{Library::gdi32, "SetTextColor"};
inline Required<Handle(Handle)> CreateCompatibleDC{Library::gdi32, "CreateCompatibleDC"};
// Made from the window's DC: a bitmap compatible with a fresh memory DC would be monochrome.
inline Required<Handle(Handle, i32, i32)> CreateCompatibleBitmap{Library::gdi32,
                                                                 "CreateCompatibleBitmap"};
// Destination with its position and size, then source with its origin, then the raster operation.
inline Required<i32(Handle, i32, i32, i32, i32, Handle, i32, i32, u32)> BitBlt{Library::gdi32,
                                                                               "BitBlt"};
inline Required<i32(Handle)> DeleteDC{Library::gdi32, "DeleteDC"};
// The hollow brush that lets an outline leave the inside of a shape untouched.
inline Required<Handle(i32)> GetStockObject{Library::gdi32, "GetStockObject"};

// dwmapi
inline Optional<i32(Handle, u32, const void*, u32)> DwmSetWindowAttribute{Library::dwmapi,
                                                                          "DwmSetWindowAttribute"};

}  // namespace tessavo::win
