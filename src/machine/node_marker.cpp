#include "machine/node_marker.h"

#include <algorithm>
#include <string_view>

namespace kestrune {

namespace {

bool trustedBy(const FileInfo& fi, uid_t owner) {
  return fi.owner == static_cast<std::int64_t>(owner) && (fi.mode & 022) == 0;
}

bool isContainerID(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The recorded ID; empty with `known` false when the marker cannot be trusted,
// empty with `known` true when there is none.
std::string readMarker(Os& os, const NodeMarkerPaths& p, bool& known) {
  known = false;
  auto slash = p.marker.rfind('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : p.marker.substr(0, slash);
  auto ds = os.fileInfo(dir);
  if (!ds) {
    known = true;
    return {};
  }
  if (ds->type != FileInfo::Type::Directory || !trustedBy(*ds, p.owner)) return {};

  // The folder is the owner's alone, so nobody else can swap the file between
  // this look and the read.
  auto fs = os.fileInfo(p.marker);
  if (!fs) {
    known = true;
    return {};
  }
  if (fs->type != FileInfo::Type::Regular || !trustedBy(*fs, p.owner)) return {};
  auto content = os.readFile(p.marker, 80);
  if (!content) return {};
  std::string_view text = *content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!isContainerID(text)) return {};
  known = true;
  return std::string(text);
}

// Whether a cgroup path names the container: a component that is the ID or
// ends in "-<ID>" with an optional ".suffix" ("docker-<ID>.scope").
bool pathNames(std::string_view path, std::string_view id) {
  for (size_t at = path.find(id); at != std::string_view::npos; at = path.find(id, at + 1)) {
    bool startOk = at == 0 || path[at - 1] == '/' || path[at - 1] == '-';
    size_t end = at + id.size();
    bool endOk = end == path.size() || path[end] == '/' || path[end] == '.';
    if (startOk && endOk) return true;
  }
  return false;
}

bool processInContainer(Os& os, const std::string& cgroupFile, const std::string& id) {
  auto text = os.readFile(cgroupFile);
  if (!text) return false;  // the process ended meanwhile
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // hierarchy-ID:controllers:path
    auto second = line.find(':', line.find(':') + 1);
    if (second == std::string_view::npos) continue;
    if (pathNames(line.substr(second + 1), id)) return true;
  }
  return false;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string nodeStateFromMarker(Os& os, const NodeMarkerPaths& paths) {
  bool known = false;
  std::string id = readMarker(os, paths, known);
  if (!known) return {};
  if (id.empty()) return "absent";

  // With hidepid another user's processes are hidden or unreadable: no answer then.
  if (!os.readFile(paths.proc + "/1/cgroup")) return {};
  auto entries = os.listDir(paths.proc);
  if (!entries) return {};
  for (const auto& e : *entries)
    if (allDigits(e) && processInContainer(os, paths.proc + "/" + e + "/cgroup", id))
      return "running";
  return "exited";
}

}  // namespace kestrune
