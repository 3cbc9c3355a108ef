// Where the Windows build loads DLLs from. The program runs elevated from a
// folder an ordinary user may be able to write, so a DLL dropped there under
// a system DLL's name must never load: WinHTTP and CNG are linked to load on
// first use, from the system folder only, and everything loaded later at run
// time searches the system folder alone.
#pragma once

namespace kestrune {

// Limits the process's DLL search to the system folder and loads the
// system's WinHTTP and CNG. Called first thing in wmain; false when the
// system refused either.
bool restrictDllSearch();

}  // namespace kestrune
