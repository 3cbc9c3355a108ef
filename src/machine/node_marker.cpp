#include "machine/node_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

namespace kestrune {

namespace {

bool trustedBy(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isContainerID(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The recorded ID; empty with `known` false when the marker cannot be trusted,
// empty with `known` true when there is none.
std::string readMarker(const NodeMarkerPaths& p, bool& known) {
  known = false;
  auto slash = p.marker.rfind('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : p.marker.substr(0, slash);
  struct stat ds {};
  if (::lstat(dir.c_str(), &ds) != 0) {
    known = errno == ENOENT;
    return {};
  }
  if (!S_ISDIR(ds.st_mode) || !trustedBy(ds, p.owner)) return {};

  int fd = ::open(p.marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    known = errno == ENOENT;
    return {};
  }
  struct stat st {};
  char buf[80];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trustedBy(st, p.owner))
    n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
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

bool processInContainer(const std::string& cgroupFile, const std::string& id) {
  std::ifstream in(cgroupFile);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controllers:path
    auto second = line.find(':', line.find(':') + 1);
    if (second == std::string::npos) continue;
    if (pathNames(std::string_view(line).substr(second + 1), id)) return true;
  }
  return false;
}

bool allDigits(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::string nodeStateFromMarker(const NodeMarkerPaths& paths) {
  bool known = false;
  std::string id = readMarker(paths, known);
  if (!known) return {};
  if (id.empty()) return "absent";

  // With hidepid another user's processes are hidden or unreadable: no answer then.
  if (!std::ifstream(paths.proc + "/1/cgroup")) return {};
  DIR* d = ::opendir(paths.proc.c_str());
  if (!d) return {};
  bool running = false;
  while (struct dirent* e = ::readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    if (processInContainer(paths.proc + "/" + e->d_name + "/cgroup", id)) {
      running = true;
      break;
    }
  }
  ::closedir(d);
  return running ? "running" : "exited";
}

}  // namespace kestrune
