// Stand-ins for the probes' seams: a process runner that answers from a table
// and records what was asked, a file system of fixed statistics and files
// (fixtures from tests/data/probes), and a clock the test moves.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/probes.h"

namespace kestrune::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TEST_DATA) + "/probes/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeRunner final : public ProcessRunner {
 public:
  // Programs on the fake PATH.
  std::vector<std::string> path;
  // Answers by program; programs not listed (or not on `path`) do not start.
  std::map<std::string, ProcResult> answers;

  void answer(const std::string& program, int exitCode, std::string out) {
    path.push_back(program);
    answers[program] = ProcResult{true, false, exitCode, std::move(out)};
  }

  ProcResult run(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout) override {
    std::lock_guard lk(mu_);
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    calls_.push_back(line);
    timeouts_.push_back(timeout);
    if (!onPath(program)) return {};
    auto it = answers.find(program);
    return it == answers.end() ? ProcResult{} : it->second;
  }

  std::optional<std::string> lookPath(const std::string& program) override {
    std::lock_guard lk(mu_);
    if (!onPath(program)) return std::nullopt;
    return "/usr/bin/" + program;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::chrono::milliseconds> timeouts() const {
    std::lock_guard lk(mu_);
    return timeouts_;
  }

 private:
  bool onPath(const std::string& p) const {
    for (const auto& x : path)
      if (x == p) return true;
    return false;
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

class FakeFS final : public FileSystem {
 public:
  std::map<std::string, FsStat> stats;
  std::map<std::string, std::string> files;

  // A file system of `freeGiB` (to 1/1024 GiB) on device `dev` at `path`.
  void disk(const std::string& path, uint64_t dev, double freeGiB) {
    uint64_t blocks = static_cast<uint64_t>(freeGiB * 1024 * 1024 * 1024 / 4096 + 0.5);
    stats[path] = FsStat{blocks, 4096, dev};
  }

  std::optional<FsStat> statfs(const std::string& path) override {
    std::lock_guard lk(mu_);
    ++statCalls;
    auto it = stats.find(path);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> readFile(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  int statCalls = 0;

 private:
  std::mutex mu_;
};

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point t =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::steady_clock::time_point now() override { return t; }
};

struct FakeEnv {
  FakeRunner proc;
  FakeFS fs;
  FakeClock clock;
  ProbeEnv env() { return ProbeEnv{&proc, &fs, &clock}; }
};

}  // namespace kestrune::testing
