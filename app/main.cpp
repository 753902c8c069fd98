// The program entry. The process's first thread runs the entry, the window and its message loop
// for the whole run; Windows delivers the window's messages only to the thread that made it.
#include <cstdlib>

#include "app/lifecycle.h"
#include "ui/window.h"
#include "win32/api.h"
#include "win32/constants.h"

int main() {
  // First: a library loaded by bare name later in the run (libgcrypt's entropy gatherer loads
  // NETAPI32.DLL, which is no KnownDLL) now comes from System32 only, never from beside the
  // program. Nothing before main loads one: the static libraries load theirs at first use.
  tessavo::win::SetDefaultDllDirectories(tessavo::win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  // No address, appContext, "Connecting", and the tunnel supervisor on its own task.
  tessavo::startApp();
  const int status = tessavo::ui::runGUI();
  // After a normal close appContext has already ended, and this does nothing.
  tessavo::appCancel();
  // Ends at once: background tasks are not waited for, and no static destructor runs under them.
  std::_Exit(status);
}
