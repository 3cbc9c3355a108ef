// The probes every Unix build shares: the seams' real implementations (file
// system, clock), the process-wide environment, and the probes whose means
// are the same on Linux and macOS.
#include "machine/probes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "center/textfmt.h"
#include "machine/parsers.h"

namespace kestrune {

namespace {

class RealFileSystem final : public FileSystem {
 public:
  std::optional<FsStat> statfs(const std::string& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FsStat{static_cast<uint64_t>(vfs.f_bavail), static_cast<uint64_t>(vfs.f_frsize),
                  static_cast<uint64_t>(st.st_dev)};
  }

  std::optional<std::string> readFile(const std::string& path) override {
    // Files under /proc report a size of 0: read to the end, with a bound.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[8192];
    while (in && out.size() < (4u << 20)) {
      in.read(buf, sizeof buf);
      out.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return out;
  }
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

std::mutex& envMu() {
  static std::mutex mu;
  return mu;
}
ProbeEnv& currentEnv() {
  static ProbeEnv env{&realProcessRunner(), &realFileSystem(), &realClock()};
  return env;
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

FileSystem& realFileSystem() {
  static RealFileSystem fs;
  return fs;
}

Clock& realClock() {
  static RealClock c;
  return c;
}

ProbeEnv probeEnv() {
  std::lock_guard lk(envMu());
  return currentEnv();
}

ScopedProbeEnv::ScopedProbeEnv(ProbeEnv env) {
  std::lock_guard lk(envMu());
  old_ = currentEnv();
  currentEnv() = env;
}

ScopedProbeEnv::~ScopedProbeEnv() {
  std::lock_guard lk(envMu());
  currentEnv() = old_;
}

std::string mustCmd(const std::string& program, const std::vector<std::string>& args,
                    const ProbeEnv& env, std::chrono::milliseconds timeout) {
  return env.proc->run(program, args, timeout).out;
}

double statfsFreeGiB(const std::string& path, const ProbeEnv& env) {
  auto st = env.fs->statfs(path);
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

Result<std::vector<diskOpt>> diskOptions(const ProbeEnv& env, DiskSurveyCache& cache) {
  return diskOptionsOf(detectDiskAll(env, cache));
}

std::string localNodeState(const ProbeEnv& env) {
  if (!env.proc->lookPath("docker")) return "no-docker";
  auto r = env.proc->run("docker", {"inspect", "-f", "{{.State.Status}}", "kestrune-node"},
                         kProbeTimeout);
  if (!r.ok()) return "absent";
  return trimSpace(r.out);
}

Result<std::string> hostName() {
  char buf[257] = {0};  // host names are at most 255 bytes (64 on Linux)
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(std::strerror(errno));
  return std::string(buf);
}

std::string goOS() { return buildOS(); }

}  // namespace kestrune
