// The system's description of an error number, safe from any thread: the
// C library's strerror shares one buffer (and the locale) among all threads,
// and this client runs workers beside the window and the agent's server.
#pragma once

#include <string>

namespace kestrune {

// "No such file or directory" for ENOENT; "errno N" for a number the C
// library does not know.
std::string errnoText(int err);

}  // namespace kestrune
