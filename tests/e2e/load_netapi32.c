// The control of the planted-DLL case: loads NETAPI32.DLL by bare name, as libgcrypt's entropy
// gatherer does, in a process that leaves the default DLL directories as Windows sets them.
// Beside a planted netapi32.dll it must load that one; exit status 0 once a NETAPI32.DLL loaded.
#include <windows.h>

int main(void) {
  return LoadLibraryA("NETAPI32.DLL") != NULL ? 0 : 1;
}
