// Child processes on Windows through CreateProcess: an argument vector
// quoted by the rules the C runtime (CommandLineToArgvW) reads back, the
// program given by its full path (no search of the working directory),
// standard output and error either shared with this console or collected
// through one pipe and handed to `onOutput` as it arrives.
//
// Thread-safety: each call is independent.
#pragma once

#ifdef _WIN32

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/childproc.h"

namespace kestrune {

struct WinChild {
  std::string program;            // full path of the executable
  std::vector<std::string> argv;  // argv[0] included
  // Set: the child's standard output and error go to a pipe read here.
  std::function<void(std::string_view)> onOutput;
};

// Runs the child to its end. Success: exit status 0; otherwise Exited with
// the status ("exit status N") or Other (could not start, time limit).
ChildStatus runWinChild(const WinChild& job);

// One argument quoted for a Windows command line.
std::wstring quoteArg(const std::wstring& arg);
// The whole command line for `argv`.
std::wstring commandLine(const std::vector<std::string>& argv);

}  // namespace kestrune

#endif  // _WIN32
