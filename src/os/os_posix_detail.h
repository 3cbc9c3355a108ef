// What the POSIX twin needs from its per-system part (selfexe_linux.cpp,
// selfexe_darwin.cpp), chosen in the build files, and the one read loop the
// POSIX file readers share.
#pragma once

#include <cstddef>
#include <string>

namespace kestrune::posix {

// The running executable, absolute; empty when unknown.
std::string selfExecutable();

// Appends what `fd` holds, at most `max` bytes in all, to `out`; false on a
// read error (errno says which). The caller opens and closes `fd`.
bool readUpTo(int fd, std::size_t max, std::string& out);

}  // namespace kestrune::posix
