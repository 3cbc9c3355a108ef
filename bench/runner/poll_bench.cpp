// poll() runs before every window frame. Compares the runner's poll (one
// stat when unchanged, only the appended bytes after growth) with reading
// and parsing the whole file each time, on a 20 MB installer log. The
// whole-file side reads with one read(2) into a reused buffer; after each
// benchmark both sides' views of the log must be equal, or it fails.
//
//   runner_poll_bench [--benchmark_filter=...]
// Build it in the release preset for meaningful figures.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "install/runner.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr size_t kLogBytes = 20u << 20;

const std::string& logText() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kLogBytes + 256);
    for (int i = 0; t.size() < kLogBytes; ++i) {
      if (i % 50 == 0)
        t += "\n\033[1;36m==> 2/5 取节点镜像（本地版本旧或没有，就从中心下载离线包）\033[0m\n";
      t += "  [ " + std::to_string(i % 61) + ".4 MB / 61.0 MB  " + std::to_string(i % 100) +
           "%]  240 KB/s  layer sha256:0f3e9a" + std::to_string(i) + "\n";
    }
    return t;
  }();
  return text;
}

// A private HOME for the whole run, so the runner's state directory is ours;
// main removes it (with its install.log) after the benchmarks.
const std::string& home() {
  static const std::string h = [] {
    char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ::setenv("HOME", tmpl, 1);
    return std::string(tmpl);
  }();
  return h;
}

// The log's shapes: plain; with a reboot and an environment-only sentinel
// near its start (some installers print them); ending inside an unfinished
// colour sequence after every append (a colour code cut by the write).
enum Shape { kPlain = 0, kSentinels = 1, kCutColour = 2 };

// A running runner whose install.log holds the 20 MB text, read once.
std::shared_ptr<Runner> freshRunner(int shape = kPlain) {
  home();
  static auto os = platformOs();
  auto r = newRunner(*os);
  r->reset(kTitleInstall);
  std::ofstream f(r->logPath(), std::ios::binary);
  if (shape == kSentinels)
    f << "开始\n__KESTRUNE_NEED_REBOOT__=要重启一次\n__KESTRUNE_ENV_ONLY__=只装了环境\n";
  f << logText();
  if (shape == kCutColour) f << "\033[1;3";
  f.close();
  if (!r->poll()) std::abort();
  return r;
}

void append100(const std::string& path, int shape = kPlain) {
  // 100 bytes either way; the cut form finishes the last colour code and
  // leaves a new one unfinished.
  static const std::string line = std::string(99, 'x') + "\n";
  static const std::string cut = "6m" + std::string(92, 'x') + "\n\033[1;3";
  if (shape == kCutColour) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, cut.data(), cut.size()) != static_cast<ssize_t>(cut.size()))
      std::abort();
    ::close(fd);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::abort();
  ::close(fd);
}

// The whole file in `out` (its buffer reused), with one read(2) as a rule.
void readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) std::abort();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
}

// The whole-file algorithm: read it all, compare with the last content,
// parse it all again when it differs (regex or hand-written colour stripper).
struct WholePoll {
  std::string last, next;
  LogView view;
  bool regex = true;
  bool poll(const std::string& path) {
    readWhole(path, next);
    if (next == last) return false;
    last.swap(next);
    view = parseLogWhole(last, regex);
    return true;
  }
};

// Both algorithms must show the same lines of the same log.
void checkSame(benchmark::State& state, Runner& r, const LogView* whole) {
  r.poll();
  LogView reference;
  if (!whole) {
    std::string text;
    readWhole(r.logPath(), text);
    reference = parseLogWhole(text);
    whole = &reference;
  }
  if (r.snapshot().lines != whole->lines) state.SkipWithError("the two sides' lines differ");
}

void BM_Unchanged_Incremental(benchmark::State& state) {
  auto r = freshRunner();
  for (auto _ : state) benchmark::DoNotOptimize(r->poll());
  checkSame(state, *r, nullptr);
}

void BM_Unchanged_Whole(benchmark::State& state) {
  auto r = freshRunner();
  WholePoll w;
  w.poll(r->logPath());
  for (auto _ : state) benchmark::DoNotOptimize(w.poll(r->logPath()));
  checkSame(state, *r, &w.view);
}

void BM_Append100_Incremental(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto r = freshRunner(shape);
  for (auto _ : state) {
    append100(r->logPath(), shape);
    if (!r->poll()) state.SkipWithError("append not seen");
  }
  checkSame(state, *r, nullptr);
}

void BM_Append100_Whole(benchmark::State& state) {
  int shape = static_cast<int>(state.range(1));
  auto r = freshRunner(shape);
  WholePoll w;
  w.regex = state.range(0) != 0;
  w.poll(r->logPath());
  for (auto _ : state) {
    append100(r->logPath(), shape);
    if (!w.poll(r->logPath())) state.SkipWithError("append not seen");
  }
  checkSame(state, *r, &w.view);
}

// The pair side by side: every iteration appends 100 bytes once, then times
// the runner's poll and the lean whole-file poll (hand-written stripper) of
// the same file one after the other, so both meet the same machine load.
// Prints each side's mean and the ratio whole / incremental.
void BM_Append100_Paired(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto r = freshRunner(shape);
  WholePoll w;
  w.regex = false;
  w.poll(r->logPath());
  using Clock = std::chrono::steady_clock;
  Clock::duration incr{}, whole{};
  for (auto _ : state) {
    append100(r->logPath(), shape);
    auto t0 = Clock::now();
    bool a = r->poll();
    auto t1 = Clock::now();
    bool b = w.poll(r->logPath());
    auto t2 = Clock::now();
    if (!a || !b) state.SkipWithError("append not seen");
    incr += t1 - t0;
    whole += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  checkSame(state, *r, &w.view);
  auto n = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["incr_us"] = us(incr);
  state.counters["whole_us"] = us(whole);
  state.counters["ratio"] = us(whole) / us(incr);
}

// The floor under the runner's poll: the appended bytes read with one open,
// pread and close, fed to a follower, its lines updated in a kept list
// (LogFollower::viewInto, as the runner does) without the runner's stat,
// identity checks and lock; beside the same whole-file poll, in the same
// loop.
void BM_Append100_InPlacePaired(benchmark::State& state) {
  int shape = static_cast<int>(state.range(0));
  auto r = freshRunner(shape);
  const std::string path = r->logPath();
  LogFollower f;
  std::vector<std::string> kept;
  std::string chunk;
  readWhole(path, chunk);
  f.append(chunk);
  f.viewInto(kept);
  size_t have = chunk.size();
  WholePoll w;
  w.regex = false;
  w.poll(path);
  using Clock = std::chrono::steady_clock;
  Clock::duration incr{}, whole{};
  for (auto _ : state) {
    append100(path, shape);
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    chunk.resize(4096);
    ssize_t n = fd < 0 ? -1 : ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(have));
    if (fd >= 0) ::close(fd);
    if (n <= 0) std::abort();
    chunk.resize(static_cast<size_t>(n));
    have += chunk.size();
    f.append(chunk);
    LogView v = f.viewInto(kept);
    benchmark::DoNotOptimize(v);
    auto t1 = Clock::now();
    bool b = w.poll(path);
    auto t2 = Clock::now();
    if (!b) state.SkipWithError("append not seen");
    incr += t1 - t0;
    whole += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  if (kept != w.view.lines) state.SkipWithError("the two sides' lines differ");
  auto iters = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / iters;
  };
  state.counters["incr_us"] = us(incr);
  state.counters["whole_us"] = us(whole);
  state.counters["ratio"] = us(whole) / us(incr);
}

// The append alone, to read the two above net of it.
void BM_Append100_WriteOnly(benchmark::State& state) {
  auto r = freshRunner();
  for (auto _ : state) append100(r->logPath());
}

BENCHMARK(BM_Unchanged_Incremental);
BENCHMARK(BM_Unchanged_Whole)->Unit(benchmark::kMillisecond);
// Argument: the log's shape (Shape).
BENCHMARK(BM_Append100_Incremental)->Arg(kPlain)->Arg(kSentinels)->Arg(kCutColour);
// Arguments: regex stripper (0: hand-written), the log's shape.
BENCHMARK(BM_Append100_Whole)
    ->Args({0, kPlain})
    ->Args({0, kSentinels})
    ->Args({0, kCutColour})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append100_Whole)->Args({1, kPlain})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Append100_WriteOnly);
// Argument: the log's shape (Shape).
BENCHMARK(BM_Append100_InPlacePaired)
    ->Arg(kPlain)
    ->Arg(kSentinels)
    ->Arg(kCutColour)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
// Argument: the log's shape (Shape).
BENCHMARK(BM_Append100_Paired)
    ->Arg(kPlain)
    ->Arg(kSentinels)
    ->Arg(kCutColour)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(kestrune::home(), ec);
  return 0;
}
