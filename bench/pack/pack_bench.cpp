// Batch install pack export beside Info-ZIP, in one run.
//
// A 50 MB stand-in executable and 50 claim codes. Each side runs in its own
// child process so its peak resident memory (ru_maxrss from wait4) is its
// own: the export through hPackExportJSON in a fork of this program, and one
// `zip` call doing the same work: the executable stored (`-n .exe`), the
// batch files and the README deflated, written once. Prints the median wall
// time and the largest peak memory of each, and their ratios.
//
// Usage: bench_pack [work-folder] [rounds]   (default: a folder under /tmp, 5)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"
#include "support/fake_os.h"

namespace fs = std::filesystem;
using kestrune::Json;

namespace {

constexpr size_t kExeBytes = 50'000'000;
constexpr int kCodes = 50;

struct Run {
  double ms = 0;
  long peakKiB = 0;  // ru_maxrss
  bool ok = false;
};

// Runs `body` in a child process and measures it from the outside.
template <class F>
Run measure(F body) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.peakKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Runs a command in `cwd`, waits, and keeps the larger of its peak memory.
bool runIn(const std::string& cwd, std::vector<std::string> argv, long& peakKiB) {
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
  peakKiB = std::max(peakKiB, ru.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void writeFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  chmod(p.c_str(), mode);
}

// A shell script that answers "version" like this client, padded with
// incompressible bytes to the wanted size (written in pieces, never whole).
void writeStandIn(const std::string& p) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  std::string head = "#!/bin/sh\necho 'Kestrune client 0.4.19 (bench)'\nexit 0\n";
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
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bool made = work.empty();
  if (made) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-pack-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return perror("mkdtemp"), 1;
    work = tmpl;
  }
  fs::create_directories(work + "/bin");
  fs::create_directories(work + "/home/Downloads");
  fs::create_directories(work + "/tmp");
  fs::create_directories(work + "/infozip");

  std::string self = work + "/bin/kestrune";
  writeStandIn(self);

  std::vector<std::string> codes;
  for (int i = 1; i <= kCodes; ++i) codes.push_back(fmt::format("KS-BNCH-{:04}", i));
  Json body = {{"codes", codes}, {"ttl", 172800}};
  std::string bodyText = body.dump();

  // The real system underneath, seen with this bench's own paths.
  kestrune::testing::FakeOs env;
  env.realSpawn = true;
  env.self = self;
  env.home = work + "/home";
  env.temp = work + "/tmp";

  // Info-ZIP gets the very same files, laid out as in the pack.
  std::string iz = work + "/infozip";
  fs::remove(iz + "/kestrune-agent.exe");
  fs::create_hard_link(self, iz + "/kestrune-agent.exe");
  std::vector<std::string> izArgs = {
      "zip", "-q", "-X", "-n", ".exe", "out.zip", "kestrune-agent.exe"};
  for (int i = 0; i < kCodes; ++i) {
    std::string name = fmt::format("install-{:02}-{}.bat", i + 1, codes[static_cast<size_t>(i)]);
    writeFile(iz + "/" + name, kestrune::packBat(codes[static_cast<size_t>(i)]));
    izArgs.push_back(name);
  }
  writeFile(iz + "/README.txt", kestrune::packReadme(kCodes, 172800));
  izArgs.push_back("README.txt");

  auto exportOnce = [&] {
    Json r = kestrune::hPackExportJSON("POST", bodyText, env);
    if (r.value("ok", false) != true) {
      std::fprintf(stderr, "export failed: %s\n", r.dump().c_str());
      return false;
    }
    return true;
  };
  // zip runs from here, not from a fork of this process: its peak is that of
  // the zip processes alone.
  auto infozipOnce = [&] {
    fs::remove(iz + "/out.zip");
    Run r;
    auto t0 = std::chrono::steady_clock::now();
    r.ok = runIn(iz, izArgs, r.peakKiB);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };

  // A warm-up of each, so both read the executable from the page cache.
  measure(exportOnce);
  infozipOnce();

  std::vector<double> ourMs, izMs;
  long ourPeak = 0, izPeak = 0;
  for (int i = 0; i < rounds; ++i) {
    Run a = measure(exportOnce);
    Run b = infozipOnce();
    if (!a.ok || !b.ok) {
      std::fprintf(stderr, "round %d failed (export %d, zip %d)\n", i, a.ok, b.ok);
      return 1;
    }
    ourMs.push_back(a.ms);
    izMs.push_back(b.ms);
    ourPeak = std::max(ourPeak, a.peakKiB);
    izPeak = std::max(izPeak, b.peakKiB);
  }

  // The idle footprint of a forked child that does nothing, for scale.
  Run idle = measure([] { return true; });

  auto ourSize = fs::file_size(work + "/home/Downloads/" + kestrune::kPackFileName);
  auto izSize = fs::file_size(iz + "/out.zip");
  double om = median(ourMs), im = median(izMs);
  fmt::print("pack export: {} MB executable, {} codes, {} rounds (median time, largest peak)\n",
             kExeBytes / 1'000'000, kCodes, rounds);
  fmt::print("{:<22} {:>10} {:>14} {:>14}\n", "", "time ms", "peak RSS MiB", "zip bytes");
  fmt::print("{:<22} {:>10.1f} {:>14.1f} {:>14}\n", "hPackExportJSON", om, ourPeak / 1024.0,
             ourSize);
  fmt::print("{:<22} {:>10.1f} {:>14.1f} {:>14}\n", "Info-ZIP zip -n .exe", im, izPeak / 1024.0,
             izSize);
  fmt::print("{:<22} {:>10.1f} {:>14.1f}\n", "idle forked child", idle.ms, idle.peakKiB / 1024.0);
  fmt::print("ratio export / zip: time {:.2f}x, peak memory {:.2f}x\n", om / im,
             static_cast<double>(ourPeak) / static_cast<double>(izPeak));
  fmt::print("export peak above the idle child: {:.1f} MiB (executable {:.1f} MiB)\n",
             (ourPeak - idle.peakKiB) / 1024.0, kExeBytes / 1048576.0);
  if (made) fs::remove_all(work);
  return 0;
}
