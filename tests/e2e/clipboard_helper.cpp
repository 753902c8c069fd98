// Another Windows program using the clipboard, for the end-to-end tests.
//
//   clipboard_helper hold       opens the clipboard, prints "held", keeps it open until its
//                               standard input ends
//   clipboard_helper put TEXT   puts TEXT (ASCII) on the clipboard as Unicode text, as a user
//                               copying in another program would
//
// Putting the text from the Windows side keeps Wine's own clipboard manager from importing an
// X selection at the same moment the program under test copies.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int hold() {
  if (!OpenClipboard(nullptr)) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return CloseClipboard() ? 0 : 2;
}

// Wine's clipboard manager opens the clipboard briefly whenever it changes; wait it out.
bool openWithRetry(HWND owner) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (OpenClipboard(owner)) return true;
    Sleep(10);
  }
  return false;
}

int put(const char* text) {
  // EmptyClipboard makes the opener the owner; an owner window keeps SetClipboardData valid.
  HWND owner =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (owner == nullptr) return 3;
  std::wstring wide(text, text + std::strlen(text));
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (block == nullptr) return 4;
  void* data = GlobalLock(block);
  std::memcpy(data, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(block);
  if (!openWithRetry(owner)) return 5;
  int status = 0;
  if (!EmptyClipboard() || SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
    GlobalFree(block);
    status = 6;
  }
  if (!CloseClipboard() && status == 0) status = 7;
  DestroyWindow(owner);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0) return hold();
  if (argc == 3 && std::strcmp(argv[1], "put") == 0) return put(argv[2]);
  std::fputs("usage: clipboard_helper hold | clipboard_helper put TEXT\n", stderr);
  return 64;
}
