/*
 * Loads shared-object modules on first request and hands out the addresses of their symbols.
 * moduleSymbol looks the file name up in a process-wide map under a mutex; on a miss, openModule
 * walks the folders that moduleDirs gives and opens the first file that exists. The outcome, a
 * handle or an error text, stays in the map, so a failed load is answered from there and not tried
 * again.
 */
#include "os/modules.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "build_info.h"
#include "os/module_dirs.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> moduleDirs() {
  // Only the first n rows are turned into paths; the array starts uninitialised, so the rows past
  // n hold no text.
  char found[KESTRUNE_MODULE_DIRS_MAX][KESTRUNE_MODULE_DIR_LEN];
  int n = kestrune_module_dirs(found);
  return std::vector<fs::path>(found, found + n);
}

struct Opened {
  void* handle = nullptr;
  std::string error;
};

// The first file that exists decides: when it cannot be loaded, the search ends with that error
// and later folders are not tried. Only paths that do not exist are listed in the final "not
// found" text.
Opened openModule(std::string_view file) {
  std::vector<std::string> tried;
  for (const fs::path& dir : moduleDirs()) {
    fs::path p = (dir / file).lexically_normal();
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      tried.push_back(p.string());
      continue;
    }
    // Lazy: only the functions a command calls are bound; a stale module is
    // caught by its version below.
    void* h = dlopen(p.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      return {nullptr, fmt::format("{}: {}", p.string(), why ? why : "cannot be loaded")};
    }
    using VersionFn = const char* (*)();
    auto versionOf = reinterpret_cast<VersionFn>(dlsym(h, "kestrune_module_version"));
    const char* version = versionOf ? versionOf() : nullptr;
    if (!version || std::strcmp(version, kVersion) != 0) {
      dlclose(h);
      return {nullptr, fmt::format("{}: made for version {}, this program is {}", p.string(),
                                   version ? version : "(none)", kVersion)};
    }
    return {h, {}};
  }
  return {nullptr, fmt::format("{} not found (looked in {})", file, fmt::join(tried, ", "))};
}

}  // namespace

std::expected<void*, std::string> moduleSymbol(std::string_view file, const char* symbol) {
  static std::mutex mu;
  static std::map<std::string, Opened, std::less<>> opened;
  // Held through openModule as well, so two threads asking at once cannot open the same module
  // twice; the second waits and then finds the entry.
  std::lock_guard lock(mu);
  auto it = opened.find(file);
  if (it == opened.end()) it = opened.emplace(std::string(file), openModule(file)).first;
  const Opened& m = it->second;
  if (!m.handle) return std::unexpected(m.error);
  void* sym = dlsym(m.handle, symbol);
  if (!sym) return std::unexpected(fmt::format("{} has no {}", file, symbol));
  return sym;
}

}  // namespace kestrune
