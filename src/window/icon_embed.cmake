# Writes OUT: a C++ source carrying the PNG files given in PNGS (a list,
# "SIZE=path;..."), the program's built-in icon. Run as
# `cmake -DPNGS=... -DOUT=... -P icon_embed.cmake`; no PNGS: an empty table.
set(body "")
set(table "")
set(i 0)
string(REPEAT "0x..," 16 row)
foreach(entry ${PNGS})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR bytes_n "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char png${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {${size}, png${i}, ${bytes_n}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}
"// Generated from packaging/icons/kestrune.svg by icon_embed.cmake; do not edit.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::ui {
namespace {
struct Entry {
  int size;
  const unsigned char* data;
  size_t bytes;
};
${body}const Entry kEntries[] = {
${table}    {0, nullptr, 0},
};
}  // namespace

// The icon's PNG renderings, smallest first.
std::vector<std::pair<int, std::string_view>> builtInIconPngs() {
  std::vector<std::pair<int, std::string_view>> v;
  for (const Entry* e = kEntries; e->data; ++e)
    v.emplace_back(e->size, std::string_view(reinterpret_cast<const char*>(e->data), e->bytes));
  return v;
}

}  // namespace kestrune::ui
")
