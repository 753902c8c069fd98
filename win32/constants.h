// The message numbers, styles and other constants that the window, drawing and clipboard code
// hand to the system, with the values of the Windows headers.
#pragma once

#include <cstdint>

namespace tessavo::win {

// Messages.
inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_PAINT = 0x000F;
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
inline constexpr std::uint32_t WM_ERASEBKGND = 0x0014;
inline constexpr std::uint32_t WM_SETCURSOR = 0x0020;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_KEYUP = 0x0101;
inline constexpr std::uint32_t WM_CHAR = 0x0102;
inline constexpr std::uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr std::uint32_t WM_TIMER = 0x0113;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr std::uint32_t WM_CAPTURECHANGED = 0x0215;
inline constexpr std::uint32_t WM_MOUSELEAVE = 0x02A3;
inline constexpr std::uint32_t WM_DPICHANGED = 0x02E0;

// Window styles and placement.
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr std::int32_t SW_SHOWNORMAL = 1;
inline constexpr std::uint32_t SWP_NOMOVE = 0x0002;
inline constexpr std::uint32_t SWP_NOZORDER = 0x0004;
inline constexpr std::uint32_t SWP_NOACTIVATE = 0x0010;
// TrackMouseEvent: a WM_MOUSELEAVE when the pointer leaves the client area.
inline constexpr std::uint32_t TME_LEAVE = 0x00000002;

// Cursors (resource ids, loaded with a null instance) and keys.
inline constexpr std::uintptr_t IDC_ARROW = 32512;
inline constexpr std::uintptr_t IDC_HAND = 32649;
inline constexpr std::int32_t VK_CONTROL = 0x11;
// Letter keys have the code of the upper-case letter.
inline constexpr std::int32_t VK_C = 'C';
// GetKeyState: the key was down when the message was made.
inline constexpr std::uint16_t KEY_STATE_DOWN = 0x8000;

// Clipboard and global memory.
inline constexpr std::uint32_t CF_UNICODETEXT = 13;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;

// GDI.
inline constexpr std::int32_t PS_SOLID = 0;
inline constexpr std::int32_t NULL_BRUSH = 5;
inline constexpr std::int32_t TRANSPARENT = 1;
inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr std::uint32_t DEFAULT_CHARSET = 1;
inline constexpr std::uint32_t OUT_DEFAULT_PRECIS = 0;
inline constexpr std::uint32_t CLIP_DEFAULT_PRECIS = 0;
inline constexpr std::uint32_t CLEARTYPE_QUALITY = 5;
inline constexpr std::uint32_t DEFAULT_PITCH_FF_DONTCARE = 0;

// DrawTextW formats.
inline constexpr std::uint32_t DT_LEFT_TOP = 0x0;
inline constexpr std::uint32_t DT_CENTER = 0x1;
inline constexpr std::uint32_t DT_VCENTER = 0x4;
inline constexpr std::uint32_t DT_SINGLELINE = 0x20;
inline constexpr std::uint32_t DT_END_ELLIPSIS = 0x8000;

// Desktop window manager attributes: the dark title bar, under its current number and under the
// number that earlier Windows 10 releases take.
inline constexpr std::uint32_t DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
inline constexpr std::uint32_t DWMWA_USE_IMMERSIVE_DARK_MODE_OLD = 19;

// Library search.
inline constexpr std::uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

}  // namespace tessavo::win
