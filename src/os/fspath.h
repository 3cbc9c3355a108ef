// Paths are UTF-8 texts everywhere in the program; on Windows a
// std::filesystem::path made from a narrow string would read it in the
// system's ANSI code page (wrong for a Chinese user name), so conversions go
// through these two.
#pragma once

#include <filesystem>
#include <string>

#include "os/win_text.h"

namespace kestrune {

inline std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(widen(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

inline std::string utf8Path(const std::filesystem::path& p) {
#ifdef _WIN32
  return narrow(p.wstring());
#else
  return p.string();
#endif
}

}  // namespace kestrune
