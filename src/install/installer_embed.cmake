# Writes OUT: a C++ source carrying every file of SRC_DIR byte for byte.
# Run as `cmake -DSRC_DIR=... -DOUT=... -P installer_embed.cmake` (NAMES only
# makes the build command change with the folder's content).
file(GLOB files LIST_DIRECTORIES false RELATIVE ${SRC_DIR} ${SRC_DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
string(REPEAT "0x..," 16 row)
foreach(name ${files})
  file(READ ${SRC_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Every byte as 0xNN, 16 to a line; a trailing 0 keeps empty files legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char f${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}
"// Generated from src/install/installers by installer_embed.cmake; do not edit.
#include \"install/embedded.h\"

#include <algorithm>
#include <cstddef>

namespace kestrune {
namespace {
struct Entry {
  const char* name;
  const unsigned char* data;
  size_t size;
};
${body}const Entry kEntries[] = {
${table}    {nullptr, nullptr, 0},
};
}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const Entry* e = kEntries; e->name; ++e)
    if (name == e->name) return std::string_view(reinterpret_cast<const char*>(e->data), e->size);
  return std::nullopt;
}

std::vector<std::string_view> embeddedNames() {
  std::vector<std::string_view> v;
  for (const Entry* e = kEntries; e->name; ++e) v.emplace_back(e->name);
  return v;
}

}  // namespace kestrune
")
