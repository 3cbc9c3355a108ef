// load-dll.exe NAME: loads NAME by bare name with the system's ordinary DLL
// search, as a program that restricts nothing would; exit 0 when it loaded.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  return ::LoadLibraryW(argv[1]) ? 0 : 1;
}
