#include "win32/binding.h"

#include <cstdlib>

namespace tessavo::win {

// Provided by the platform: the system loader on Windows, nothing on Linux.
void* systemResolve(Library lib, const char* name);

namespace {
std::atomic<ResolveFn> currentResolver{&systemResolve};
}

void setResolver(ResolveFn r) {
  currentResolver.store(r, std::memory_order_release);
}

void* resolve(Library lib, const char* name) {
  return currentResolver.load(std::memory_order_acquire)(lib, name);
}

void missingFunction(const char*) {
  std::_Exit(3);
}

}  // namespace tessavo::win
