// The version resource reader over arbitrary bytes: it never reads outside
// them (the sanitizers watch) and answers either nothing or three numbers
// joined by dots. The seed is a resource-only DLL made by windres and the
// MinGW linker from the executable's own .rc file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string v = kestrune::peProductVersion(in);
  if (v.empty()) return 0;
  int dots = 0;
  for (char c : v) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      std::abort();
    }
  }
  if (dots != 2 || v.front() == '.' || v.back() == '.') std::abort();
  return 0;
}
