// The program entry. The process's first thread runs the entry, the window and its message loop
// for the whole run; Windows delivers the window's messages only to the thread that made it.
#include <cstdlib>

#include "app/lifecycle.h"
#include "ui/window.h"

int main() {
  // No address, appContext, "Connecting", and the tunnel supervisor on its own task.
  tessavo::startApp();
  const int status = tessavo::ui::runGUI();
  // After a normal close appContext has already ended, and this does nothing.
  tessavo::appCancel();
  // Ends at once: background tasks are not waited for, and no static destructor runs under them.
  std::_Exit(status);
}
