// The window looks at the local node every 5 s. Compares asking the engine's
// Unix socket (a stand-in engine answering as the real one does) with running
// the docker program (a stand-in shell script that prints the state, which
// starts far faster than the real docker CLI: the ratio is a lower bound).
// Both go through localNodeState on the real Os, interleaved in one loop, and
// must give the same word.
//
//   node_state_bench [--benchmark_filter=...]
// Build it in the release preset for meaningful figures.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "machine/probes.h"
#include "support/standin_engine.h"

namespace kestrune {
namespace {

const std::string kInspect =
    R"({"Id":"0f3e9a","Name":"/kestrune-node","State":{"Status":"running","Running":true}})";

// A folder with a stand-in `docker` put first on PATH for the whole run.
struct StandInDocker {
  std::string dir;
  StandInDocker() {
    char tmpl[] = "/tmp/kestrune-docker-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/docker") << "#!/bin/sh\necho running\n";
    ::chmod((dir + "/docker").c_str(), 0755);
    std::string path = dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~StandInDocker() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_NodeState_SocketVsProgram(benchmark::State& state) {
  StandInDocker docker;
  testing::StandInEngine engine;
  engine.answer({testing::StandInEngine::reply(200, kInspect)});
  auto os = platformOs();
  const std::string viaSocket = "unix://" + engine.socketPath();
  const std::string noSocket = "unix://" + docker.dir + "/no-engine.sock";
  using Clock = std::chrono::steady_clock;
  Clock::duration sock{}, prog{};
  for (auto _ : state) {
    ::setenv("DOCKER_HOST", viaSocket.c_str(), 1);
    auto t0 = Clock::now();
    std::string a = localNodeState(*os);
    auto t1 = Clock::now();
    ::setenv("DOCKER_HOST", noSocket.c_str(), 1);
    auto t2 = Clock::now();
    std::string b = localNodeState(*os);
    auto t3 = Clock::now();
    if (a != "running" || b != "running") state.SkipWithError(("got " + a + " / " + b).c_str());
    sock += t1 - t0;
    prog += t3 - t2;
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
  }
  ::unsetenv("DOCKER_HOST");
  auto n = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["socket_us"] = us(sock);
  state.counters["program_us"] = us(prog);
  state.counters["ratio"] = us(prog) / us(sock);
}

BENCHMARK(BM_NodeState_SocketVsProgram)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
