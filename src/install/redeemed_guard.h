// Whether an access list keeps the Windows store of redeem results to the
// administrators: who owns the folder or file, and what its access list lets
// anyone else do. Kept apart from the Windows calls that read the lists, so
// the rule itself is plain data in, verdict out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidSystem = "S-1-5-18";

// One entry of an access list, its SID as text ("S-1-5-32-544").
struct AccessEntry {
  std::string sid;
  uint32_t mask = 0;
  bool allow = true;         // false: a deny entry, which only takes rights away
  bool inheritOnly = false;  // applies to what is created inside, not to this object
};

struct AccessView {
  std::string ownerSid;
  bool hasList = true;  // false: a null list, which lets everyone do everything
  std::vector<AccessEntry> entries;
};

enum class Guard { Ok, OwnerNotTrusted, NoList, OthersMayChange, OthersMayRead };

// Rights that change an object, its list or its owner, or what a folder holds.
inline constexpr uint32_t kChangeRights = 0x0002         // write data / add file
                                          | 0x0004       // append data / add subfolder
                                          | 0x0010       // write extended attributes
                                          | 0x0040       // delete child
                                          | 0x0100       // write attributes
                                          | 0x10000      // delete
                                          | 0x40000      // write access list
                                          | 0x80000      // write owner
                                          | 0x2000000    // maximum allowed
                                          | 0x10000000   // generic all
                                          | 0x40000000;  // generic write
// Rights that read a file's bytes.
inline constexpr uint32_t kReadRights = 0x0001         // read data
                                        | 0x2000000    // maximum allowed
                                        | 0x10000000   // generic all
                                        | 0x80000000;  // generic read

// `trusted`: the SIDs that may own the object and hold any right
// (Administrators and SYSTEM). `secret`: nobody else may read it either (the
// file; the folder's listing shows nothing secret). Inherit-only entries
// count too: they would reach every file made inside.
inline Guard judgeAccess(const AccessView& v, std::span<const std::string> trusted, bool secret) {
  auto isTrusted = [&](std::string_view sid) {
    for (const auto& t : trusted)
      if (t == sid) return true;
    return false;
  };
  if (!isTrusted(v.ownerSid)) return Guard::OwnerNotTrusted;
  if (!v.hasList) return Guard::NoList;
  for (const auto& e : v.entries) {
    if (!e.allow || isTrusted(e.sid)) continue;
    if (e.mask & kChangeRights) return Guard::OthersMayChange;
    if (secret && (e.mask & kReadRights)) return Guard::OthersMayRead;
  }
  return Guard::Ok;
}

}  // namespace kestrune
