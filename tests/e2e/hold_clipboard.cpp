// Holds the clipboard open, as another program might, until its standard input ends. Prints
// "held" once it has the clipboard.
#include <windows.h>

#include <cstdio>

int main() {
  if (!OpenClipboard(nullptr)) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return CloseClipboard() ? 0 : 2;
}
