// Loads the system libraries from the Windows system directory only, never from the program's
// folder or the search path, so a planted DLL beside the program is never picked up.
#include <windows.h>

#include <atomic>

#include "win32/binding.h"

namespace tessavo::win {

namespace {

HMODULE load(Library lib) {
  static std::atomic<HMODULE> loaded[4] = {};
  static const wchar_t* const names[4] = {L"user32.dll", L"gdi32.dll", L"kernel32.dll",
                                          L"dwmapi.dll"};
  const auto i = static_cast<int>(lib);
  HMODULE m = loaded[i].load(std::memory_order_acquire);
  if (m == nullptr) {
    m = LoadLibraryExW(names[i], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m != nullptr) loaded[i].store(m, std::memory_order_release);
  }
  return m;
}

}  // namespace

void* systemResolve(Library lib, const char* name) {
  HMODULE m = load(lib);
  if (m == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(m, name));
}

}  // namespace tessavo::win
