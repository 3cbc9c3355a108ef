// Batch install pack export beside Info-ZIP, interleaved in one run.
//
// One 50 MB Windows (PE) stand-in executable carrying this client's version
// resource, and 50 claim codes. Both sides pack that very file (zip reads it
// through a hard link named as in the pack): the export through
// hPackExportJSON, and one `zip` call doing the same work (the executable
// stored with `-n .exe`, the batch files and the README deflated, written
// once). Each side is a fresh program started from this small parent by
// fork and exec (the export is bench_pack_export), so each one's peak resident memory (ru_maxrss
// from wait4) is its own. The sides alternate which goes first, round after round; the per-round
// time ratios are printed with their range.
//
// Usage: bench_pack [work-folder] [rounds]   (default: a folder under /tmp, 7)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"
#include "build_info.h"
#include "fuzz/pe_standin.h"
#include "support/fake_os.h"

namespace fs = std::filesystem;
using kestrune::Json;

namespace {

constexpr size_t kExeBytes = 50'000'000;
constexpr int kCodes = 50;
constexpr int kTtl = 172800;

struct Run {
  double ms = 0;
  long peakKiB = 0;  // ru_maxrss
  bool ok = false;
};

std::vector<std::string> benchCodes() {
  std::vector<std::string> codes;
  for (int i = 1; i <= kCodes; ++i) codes.push_back(fmt::format("KS-BNCH-{:04}", i));
  return codes;
}

// Starts `argv` in `cwd` (fork, exec), waits, and measures it from outside.
Run spawn(const std::string& cwd, std::vector<std::string> argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.peakKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void writeFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  chmod(p.c_str(), mode);
}

// A PE image with this client's version resource, padded with incompressible
// bytes to the wanted size (written in pieces, never whole).
void writeStandIn(const std::string& p) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::string head =
      kestrune::testing::peStandIn(kestrune::testing::versionInfo(kestrune::kVersion));
  f << head;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> chunk(1 << 13);
  size_t left = kExeBytes - head.size();
  while (left > 0) {
    for (auto& w : chunk) w = rng();
    size_t n = std::min(left, chunk.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  f.close();
  chmod(p.c_str(), 0755);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = argc > 1 ? argv[1] : "";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  bool made = work.empty();
  if (made) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-pack-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return perror("mkdtemp"), 1;
    work = tmpl;
  }
  work = fs::absolute(work).string();
  // The export runs in its own small program beside this one, linked with
  // what the export uses and nothing else, as zip is.
  std::string child =
      (fs::canonical("/proc/self/exe").parent_path() / "bench_pack_export").string();
  fs::create_directories(work + "/bin");
  fs::create_directories(work + "/home/Downloads");
  fs::create_directories(work + "/tmp");
  fs::create_directories(work + "/infozip");

  // The running program the export finds, a Windows program below 50 MiB.
  std::string exe = work + "/bin/kestrune";
  writeStandIn(exe);

  // Info-ZIP gets the very same file and the same texts, laid out as in the pack.
  std::string iz = work + "/infozip";
  fs::remove(iz + "/kestrune-agent.exe");
  fs::create_hard_link(exe, iz + "/kestrune-agent.exe");
  std::vector<std::string> codes = benchCodes();
  std::vector<std::string> izArgs = {
      "zip", "-q", "-X", "-n", ".exe", "out.zip", "kestrune-agent.exe"};
  for (int i = 0; i < kCodes; ++i) {
    std::string name = fmt::format("install-{:02}-{}.bat", i + 1, codes[static_cast<size_t>(i)]);
    writeFile(iz + "/" + name, kestrune::packBat(codes[static_cast<size_t>(i)]));
    izArgs.push_back(name);
  }
  writeFile(iz + "/README.txt", kestrune::packReadme(kCodes, kTtl));
  izArgs.push_back("README.txt");

  auto exportOnce = [&] { return spawn(work, {child, work}); };
  auto infozipOnce = [&] {
    fs::remove(iz + "/out.zip");
    return spawn(iz, izArgs);
  };

  // A warm-up of each, so both read the executable from the page cache.
  if (!exportOnce().ok || !infozipOnce().ok) {
    std::fprintf(stderr, "warm-up failed (is zip installed?)\n");
    return 1;
  }

  std::vector<double> ourMs, izMs, ratios;
  long ourPeak = 0, izPeak = 0;
  for (int i = 0; i < rounds; ++i) {
    Run a, b;
    if (i % 2 == 0) {
      a = exportOnce();
      b = infozipOnce();
    } else {
      b = infozipOnce();
      a = exportOnce();
    }
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "round %d failed (export %d, zip %d)\n", i, a.ok, b.ok);
      return 1;
    }
    ourMs.push_back(a.ms);
    izMs.push_back(b.ms);
    ratios.push_back(a.ms / b.ms);
    ourPeak = std::max(ourPeak, a.peakKiB);
    izPeak = std::max(izPeak, b.peakKiB);
  }

  // What any program started this way peaks at doing nothing, for scale.
  Run idle = spawn(work, {child, "--idle"});

  auto ourSize = fs::file_size(work + "/home/Downloads/" + kestrune::kPackFileName);
  auto izSize = fs::file_size(iz + "/out.zip");
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print("pack export: {} MB PE executable, {} codes, {} rounds (median time, largest peak)\n",
             kExeBytes / 1'000'000, kCodes, rounds);
  fmt::print("{:<22} {:>10} {:>14} {:>14}\n", "", "time ms", "peak RSS MiB", "zip bytes");
  fmt::print("{:<22} {:>10.1f} {:>14.2f} {:>14}\n", "hPackExportJSON", median(ourMs),
             ourPeak / 1024.0, ourSize);
  fmt::print("{:<22} {:>10.1f} {:>14.2f} {:>14}\n", "Info-ZIP zip -n .exe", median(izMs),
             izPeak / 1024.0, izSize);
  fmt::print("{:<22} {:>10.1f} {:>14.2f}\n", "export program, idle", idle.ms,
             idle.peakKiB / 1024.0);
  fmt::print(
      "ratio export / zip: time {:.2f}x (rounds {:.2f}-{:.2f}x), peak memory {:.2f}x, "
      "peak difference {:+.2f} MiB\n",
      median(ratios), *rmin, *rmax, static_cast<double>(ourPeak) / static_cast<double>(izPeak),
      (ourPeak - izPeak) / 1024.0);
  if (made) fs::remove_all(work);
  return 0;
}
