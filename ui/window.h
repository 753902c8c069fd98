// The main window: class, creation at the display's DPI, the dark title bar, the message loop and
// the window procedure. Window thread only, except where noted.
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/types.h"

namespace tessavo::ui {

// Client area at 96 DPI and the window's first position (screen pixels, not scaled).
inline constexpr std::int32_t kClientWidth = 440;
inline constexpr std::int32_t kClientHeight = 260;
inline constexpr std::int32_t kWindowX = 180;
inline constexpr std::int32_t kWindowY = 140;
// A title bar with the system menu, close and minimise buttons; no sizing frame, no maximise.
inline constexpr std::uint32_t kWindowStyle = 0x00CA0000;

// Process exit statuses from runGUI besides 0 (the window was closed).
inline constexpr int kExitNoWindow = 1;    // the class or the window could not be made
inline constexpr int kExitLoopFailed = 2;  // the system failed to deliver the next message

// Handle of the main window, 0 until it is created. Written on the window thread, read anywhere.
std::atomic<win::Handle>& mainWindow();
// Invalidates the whole main window without erasing; nothing while no window exists. Any thread:
// the connection state calls it after each store (createMainWindow installs it there).
void repaintMainWindow();

// Creates and shows the main window and runs its message loop. Returns the process's exit status:
// 0 once the window has been closed, or one of the statuses above, at once, when no window could
// be made (there is then no loop to wait in).
int runGUI();

// runGUI's two halves. createMainWindow registers the class, creates the window at the display's
// DPI and shows it; it returns 0 when the class or the window could not be made.
// runMessageLoop dispatches messages until the quit message (0) or a failure (kExitLoopFailed).
win::Handle createMainWindow();
int runMessageLoop();

win::LResult wndProc(win::Handle window, std::uint32_t message, win::WParam wParam,
                     win::LParam lParam);

// The function the system calls for the window's messages (the one x64 calling convention).
win::LResult windowProcCallback(win::Handle window, std::uint32_t message, win::WParam wParam,
                                win::LParam lParam);

// Asks the desktop window manager for a dark title bar, where it offers one.
void enableDarkTitle(win::Handle window);

}  // namespace tessavo::ui
