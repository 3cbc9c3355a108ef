// Parts of the program that pull in heavy shared libraries (the core's C++
// and crypto libraries, the window's Qt, the network's libcurl and TLS
// stacks) live in modules beside the executable, so that the commands which
// do not need them start without mapping them.
//
// A module `kestrune-NAME.so` is looked for next to the running executable,
// then in ../lib/kestrune (the installed layout), then in the build tree the
// program was built in (so that tests find it); KESTRUNE_MODULE_DIR, when set,
// is the only folder looked in (os/module_dirs.h). It is opened once and kept for
// the life of the process. Every module exports `kestrune_module_version`,
// checked against the program's own version so that a stale module is refused
// rather than called with the wrong layout. POSIX only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrune {

// The address of `symbol` in the module `file` (e.g. "kestrune-net.so"), or a
// text saying which paths were tried and why none could be used.
// Thread-safe.
std::expected<void*, std::string> moduleSymbol(std::string_view file, const char* symbol);

}  // namespace kestrune

// What each module defines, once, in one of its own sources (after including
// build_info.h).
#define KESTRUNE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#define KESTRUNE_MODULE_VERSION_DEFINITION \
  KESTRUNE_MODULE_EXPORT const char* kestrune_module_version() { return kestrune::kVersion; }
