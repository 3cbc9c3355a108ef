#include "os/win_dllsearch.h"

#include <windows.h>
// after windows.h, which defines its types
#include <delayimp.h>

#include <initializer_list>

namespace {

// Loads every delay-loaded DLL from the system folder by full search flag,
// whatever the process's search order is at that moment.
FARPROC WINAPI fromSystemFolder(unsigned notify, PDelayLoadInfo info) {
  if (notify != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  return reinterpret_cast<FARPROC>(
      ::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// The delay-load helper asks this hook before it loads a DLL itself.
PfnDliHook __pfnDliNotifyHook2 = fromSystemFolder;  // declared extern "C" by delayimp.h

namespace kestrune {

bool restrictDllSearch() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return false;
  // The system's copies are loaded now, CNG and crypt32 first: WinHTTP
  // itself imports them, and a DLL that another one imports by name is taken
  // from those already loaded. Wine resolves such imports with the program's
  // folder first despite the restriction; loading them here closes that too.
  for (const wchar_t* dll : {L"bcrypt.dll", L"crypt32.dll", L"winhttp.dll"}) {
    if (!::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return false;
  }
  return true;
}

}  // namespace kestrune
