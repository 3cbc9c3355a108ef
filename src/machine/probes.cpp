// The probes whose means are the same on every platform.
#include "machine/probes.h"

#include "machine/engine_socket.h"
#include "machine/node_marker.h"
#include "machine/parsers.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
}  // namespace

SpawnResult runProbe(Os& os, std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  SpawnSpec s;
  s.argv = std::move(argv);
  s.timeout = timeout;
  return os.spawn(s);
}

std::string mustCmd(Os& os, std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  return runProbe(os, std::move(argv), timeout).out;
}

double statfsFreeGiB(Os& os, const std::string& path) {
  auto st = os.diskSpace(path);
  if (!st) return 0;
  uint64_t bytes = st->availBlocks * st->blockSize;
  return static_cast<double>(bytes) / kGiB;
}

std::optional<diskSurvey> DiskSurveyCache::fresh(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  if (!have_ || now - at_ >= std::chrono::seconds(30)) return std::nullopt;
  return last_;
}

void DiskSurveyCache::store(std::chrono::steady_clock::time_point at, diskSurvey s) {
  std::lock_guard lk(mu_);
  have_ = true;
  at_ = at;
  last_ = std::move(s);
}

DiskSurveyCache& diskSurveyCache() {
  static DiskSurveyCache cache;
  return cache;
}

Result<std::vector<diskOpt>> diskOptionsOf(const diskSurvey& s) {
  if (s.All.empty()) return fail("没枚举到固定磁盘");
  std::vector<diskOpt> out;
  for (const auto& label : s.All)
    if (auto o = scanDiskLabel(label)) out.push_back(std::move(*o));
  if (out.empty()) return fail("磁盘信息解析失败");
  return out;
}

Result<std::vector<diskOpt>> diskOptions(Os& os, DiskSurveyCache& cache) {
  return diskOptionsOf(detectDiskAll(os, cache));
}

std::string localNodeState(Os& os) {
  if (!os.findProgram("docker")) return "no-docker";
  // The engine's own socket first: the window asks every few seconds, and
  // that must not start a program each time.
  if (auto socket = engineSocketPath(os)) {
    EngineAnswer a = askEngine(os, *socket);
    if (a.kind == EngineAnswer::Kind::State) return a.state;
    if (a.kind == EngineAnswer::Kind::Unknown) {
      // Docker is root's; without that right the installer's marker still tells.
      std::string marked = nodeStateFromMarker(os);
      return marked.empty() ? "absent" : marked;
    }
  }
  // No socket there (Docker Desktop keeps its own, a remote DOCKER_HOST):
  // the docker program knows where the engine is.
  auto r = runProbe(os, {"docker", "inspect", "-f", "{{.State.Status}}", "kestrune-node"});
  if (!r.ok()) {
    std::string marked = nodeStateFromMarker(os);
    return marked.empty() ? "absent" : marked;
  }
  return trimSpace(r.out);
}

}  // namespace kestrune
