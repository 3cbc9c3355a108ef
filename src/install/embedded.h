// Files carried inside the executable: everything in src/install/installers/,
// byte for byte, generated into a source file at build time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

// The content of the embedded file `name` ("node-install.sh"); none when the
// build carried no such file.
std::optional<std::string_view> embeddedFile(std::string_view name);

// The names of every embedded file, sorted.
std::vector<std::string_view> embeddedNames();

}  // namespace kestrune
