// The records and constants that the Windows functions take, in the system's exact 64-bit layout,
// so that the same code runs against the real system and against the test fake.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessavo::win {

using Handle = std::uintptr_t;  // HWND, HDC, HBRUSH, HGDIOBJ, HINSTANCE, HCURSOR, HGLOBAL, ...
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using ColorRef = std::uint32_t;
using WndProcFn = LResult (*)(Handle, std::uint32_t, WParam, LParam);

// Right and Bottom are exclusive edges, as the system draws and hit-tests them.
struct Rect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};

// The compiler pads 4 bytes after Message so WParam_ lands at 16; Private fills bytes 44 to 47,
// leaving no tail padding.
struct Msg {
  Handle Hwnd = 0;
  std::uint32_t Message = 0;
  // The underscore keeps the member name from clashing with the WParam type used to declare it.
  WParam WParam_ = 0;
  LParam LParam_ = 0;
  std::uint32_t Time = 0;
  Point Pt;
  std::uint32_t Private = 0;
};

// Filled by BeginPaint and read back by EndPaint; RgbReserved is the system's, and 4 tail bytes
// round the size to 72.
struct PaintStruct {
  Handle Hdc = 0;
  std::int32_t Erase = 0;
  Rect RcPaint;
  std::int32_t Restore = 0;
  std::int32_t IncUpdate = 0;
  std::uint8_t RgbReserved[32] = {};
};

// The system checks Size against the record's size; ClsExtra and WndExtra ask for extra bytes per
// class and per window, 0 by default.
struct WndClassEx {
  std::uint32_t Size = sizeof(WndClassEx);
  std::uint32_t Style = 0;
  WndProcFn WndProc = nullptr;
  std::int32_t ClsExtra = 0;
  std::int32_t WndExtra = 0;
  Handle Instance = 0;
  Handle Icon = 0;
  Handle Cursor = 0;
  Handle Background = 0;
  const char16_t* MenuName = nullptr;
  const char16_t* ClassName = nullptr;
  Handle IconSm = 0;
};

// TRACKMOUSEEVENT.
struct MouseTracking {
  // Must be 24, this record's size, for TrackMouseEvent to accept it.
  std::uint32_t Size = sizeof(MouseTracking);
  std::uint32_t Flags = 0;
  Handle Track = 0;
  std::uint32_t HoverTime = 0;
};

// Each assertion pins a record to its 64-bit system layout, so a changed member order or type
// fails the build instead of corrupting calls.
static_assert(sizeof(Rect) == 16);
static_assert(sizeof(MouseTracking) == 24 && offsetof(MouseTracking, Track) == 8 &&
              offsetof(MouseTracking, HoverTime) == 16);
static_assert(sizeof(Point) == 8);
static_assert(sizeof(Msg) == 48 && offsetof(Msg, Message) == 8 && offsetof(Msg, WParam_) == 16 &&
              offsetof(Msg, LParam_) == 24 && offsetof(Msg, Time) == 32 && offsetof(Msg, Pt) == 36);
static_assert(sizeof(PaintStruct) == 72 && offsetof(PaintStruct, Erase) == 8 &&
              offsetof(PaintStruct, RcPaint) == 12 && offsetof(PaintStruct, Restore) == 28 &&
              offsetof(PaintStruct, IncUpdate) == 32 && offsetof(PaintStruct, RgbReserved) == 36);
static_assert(sizeof(WndClassEx) == 80 && offsetof(WndClassEx, WndProc) == 8 &&
              offsetof(WndClassEx, ClsExtra) == 16 && offsetof(WndClassEx, Instance) == 24 &&
              offsetof(WndClassEx, Icon) == 32 && offsetof(WndClassEx, Cursor) == 40 &&
              offsetof(WndClassEx, Background) == 48 && offsetof(WndClassEx, MenuName) == 56 &&
              offsetof(WndClassEx, ClassName) == 64 && offsetof(WndClassEx, IconSm) == 72);

}  // namespace tessavo::win
