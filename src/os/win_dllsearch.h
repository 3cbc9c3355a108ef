// Where the Windows build loads DLLs from. The program runs elevated from a
// folder an ordinary user may be able to write, so a DLL dropped there under
// a system DLL's name must never load: WinHTTP, CNG and crypt32 are linked
// to load on first use, from the system folder only, and everything loaded
// later at run time searches the system folder alone.
#pragma once

namespace kestrune {

// Limits the process's DLL search to the system folder and loads the
// system's WinHTTP, CNG and crypt32. Called first thing in wmain; false when
// the system refused any of them.
bool restrictDllSearch();

}  // namespace kestrune
