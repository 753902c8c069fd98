// Linked into a test build of the program (its entry and library unchanged): before main runs,
// puts a resolver in front of the system's that finds no function of the name given in the
// environment variable TESSAVO_TEST_MISSING, as a Windows without that function would.
#include <windows.h>

#include <cstring>

#include "win32/binding.h"

namespace tessavo::win {
void* systemResolve(Library lib, const char* name);
}

namespace {

char missing[128];

void* resolveAllBut(tessavo::win::Library lib, const char* name) {
  if (std::strcmp(name, missing) == 0) return nullptr;
  return tessavo::win::systemResolve(lib, name);
}

[[maybe_unused]] const bool installed = [] {
  const DWORD n = GetEnvironmentVariableA("TESSAVO_TEST_MISSING", missing, sizeof missing);
  if (n == 0 || n >= sizeof missing) return false;
  tessavo::win::setResolver(&resolveAllBut);
  return true;
}();

}  // namespace
