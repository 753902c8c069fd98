// There are no Windows libraries on Linux: every function is missing until a test installs
// its fake resolver.
#include "win32/binding.h"

namespace tessavo::win {

void* systemResolve(Library, const char*) {
  return nullptr;
}

}  // namespace tessavo::win
