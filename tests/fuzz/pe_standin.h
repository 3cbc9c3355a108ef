// A small, well-formed 64-bit Windows executable image for the pack's tests
// and fuzzing: DOS header, PE signature, COFF and PE32+ optional headers and
// one .rsrc section whose resource table the optional header names. No code
// runs from it; the pack only has to take it for a Windows program.
//
// peStandIn() carries an empty resource table; peStandIn(versionInfo(v))
// carries a VS_VERSIONINFO resource (type RT_VERSION, id 1, language 0x0409)
// whose fixed file info and "FileVersion"/"ProductVersion" strings say v, for
// a check of the packed program's version resource.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::testing {

namespace pe {

inline void put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void put64(std::string& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline void pad4(std::string& b) { b.resize((b.size() + 3) & ~size_t{3}, '\0'); }
inline void wide(std::string& b, std::string_view ascii) {
  for (char c : ascii) b += std::string{c, '\0'};
  b += std::string(2, '\0');
}

// One version-resource block: wLength, wValueLength, wType, key, padding,
// value, padding, children. `textValue` counts wValueLength in characters.
inline std::string block(std::string_view key, const std::string& value, bool textValue,
                         const std::string& children) {
  std::string b(6, '\0');
  wide(b, key);
  pad4(b);
  b += value;
  pad4(b);
  b += children;
  put16(b, 0, static_cast<uint32_t>(b.size()));
  put16(b, 2, static_cast<uint32_t>(textValue ? value.size() / 2 : value.size()));
  put16(b, 4, textValue ? 1 : 0);
  return b;
}

}  // namespace pe

// A VS_VERSIONINFO resource for a version "a.b.c" (at most four numbers).
inline std::string versionInfo(std::string_view version) {
  uint32_t n[4] = {0, 0, 0, 0};
  size_t part = 0;
  for (char c : version) {
    if (c == '.') {
      if (++part == 4) break;
    } else if (c >= '0' && c <= '9') {
      n[part] = n[part] * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  std::string fixed(52, '\0');
  pe::put32(fixed, 0, 0xFEEF04BD);             // signature
  pe::put32(fixed, 4, 0x00010000);             // structure version
  for (size_t at : {size_t{8}, size_t{16}}) {  // file, then product version
    pe::put32(fixed, at, n[0] << 16 | n[1]);
    pe::put32(fixed, at + 4, n[2] << 16 | n[3]);
  }
  pe::put32(fixed, 24, 0x3F);  // file flags mask
  pe::put32(fixed, 32, 0x4);   // VOS_NT_WINDOWS32
  pe::put32(fixed, 36, 0x1);   // VFT_APP
  std::string text;
  pe::wide(text, version);
  std::string strings = pe::block("FileVersion", text, true, "");
  pe::pad4(strings);
  strings += pe::block("ProductVersion", text, true, "");
  std::string table = pe::block("040904b0", "", true, strings);
  std::string info = pe::block("StringFileInfo", "", true, table);
  return pe::block("VS_VERSION_INFO", fixed, false, info);
}

inline std::string peStandIn(std::string_view versionResource = {}) {
  constexpr uint32_t kFileAlign = 0x200, kSectionRva = 0x1000, kSectionAlign = 0x1000;

  // The resource table: root -> type RT_VERSION -> id 1 -> language 0x0409
  // -> data entry -> the data. Offsets are from the section's start.
  std::string rsrc;
  auto directory = [&](uint32_t id, uint32_t target, bool subdir) {
    size_t at = rsrc.size();
    rsrc.resize(at + 24, '\0');
    pe::put16(rsrc, at + 14, 1);  // one id entry
    pe::put32(rsrc, at + 16, id);
    pe::put32(rsrc, at + 20, target | (subdir ? 0x80000000u : 0));
  };
  if (versionResource.empty()) {
    rsrc.resize(16, '\0');  // an empty root directory
  } else {
    directory(16, 24, true);
    directory(1, 48, true);
    directory(0x0409, 72, false);
    rsrc.resize(88, '\0');  // the data entry at 72
    pe::put32(rsrc, 72, kSectionRva + 88);
    pe::put32(rsrc, 76, static_cast<uint32_t>(versionResource.size()));
    rsrc += versionResource;
  }
  const auto rsrcSize = static_cast<uint32_t>(rsrc.size());
  const uint32_t rawSize = (rsrcSize + kFileAlign - 1) & ~(kFileAlign - 1);
  rsrc.resize(rawSize, '\0');

  std::string b(kFileAlign, '\0');  // the headers, padded to the file alignment
  b[0] = 'M';
  b[1] = 'Z';
  pe::put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44, opt = coff + 20, sections = opt + 240;
  pe::put16(b, coff, 0x8664);       // x86-64
  pe::put16(b, coff + 2, 1);        // one section
  pe::put16(b, coff + 16, 240);     // size of the optional header
  pe::put16(b, coff + 18, 0x0022);  // executable, large-address aware
  pe::put16(b, opt, 0x20B);         // PE32+
  pe::put32(b, opt + 8, rawSize);   // size of initialised data
  pe::put64(b, opt + 24, 0x140000000);
  pe::put32(b, opt + 32, kSectionAlign);
  pe::put32(b, opt + 36, kFileAlign);
  pe::put16(b, opt + 40, 6);  // operating system 6.0
  pe::put16(b, opt + 48, 6);  // subsystem 6.0
  pe::put32(b, opt + 56, kSectionRva + ((rsrcSize + kSectionAlign - 1) & ~(kSectionAlign - 1)));
  pe::put32(b, opt + 60, kFileAlign);  // size of the headers
  pe::put16(b, opt + 68, 3);           // console subsystem
  pe::put16(b, opt + 70, 0x8160);      // ASLR, NX, terminal-server aware
  pe::put64(b, opt + 72, 0x100000);    // stack reserve, commit, heap reserve, commit
  pe::put64(b, opt + 80, 0x1000);
  pe::put64(b, opt + 88, 0x100000);
  pe::put64(b, opt + 96, 0x1000);
  pe::put32(b, opt + 108, 16);                   // data directories
  pe::put32(b, opt + 112 + 2 * 8, kSectionRva);  // [2] the resource table
  pe::put32(b, opt + 112 + 2 * 8 + 4, rsrcSize);
  b.replace(sections, 5, ".rsrc");
  pe::put32(b, sections + 8, rsrcSize);  // virtual size
  pe::put32(b, sections + 12, kSectionRva);
  pe::put32(b, sections + 16, rawSize);
  pe::put32(b, sections + 20, kFileAlign);  // file offset of the section
  pe::put32(b, sections + 36, 0x40000040);  // initialised data, readable
  return b + rsrc;
}

}  // namespace kestrune::testing
