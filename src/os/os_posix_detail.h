// What the POSIX twin needs from its per-system part (selfexe_linux.cpp,
// selfexe_darwin.cpp), chosen in the build files.
#pragma once

#include <string>

namespace kestrune::posix {

// The running executable, absolute; empty when unknown.
std::string selfExecutable();

}  // namespace kestrune::posix
