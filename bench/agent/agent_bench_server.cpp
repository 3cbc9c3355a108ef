// Serves the agent's route table on a loopback port after a finished run of
// 400 log lines, (--running) during a run that has written 400 lines and
// goes on, or (--growing) during a run that goes on writing a line every
// 10 ms after its first 400, for the load script. The privileged run is a stand-in that writes
// the log itself; nothing runs as administrator.
//
// Usage: agent_bench_server [--running | --growing]   (HOME should be a temporary folder)
// Prints "token T" (its access token) and "port N" once serving; runs until
// killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "install/runner.h"

namespace {

std::string logLine(int i) {
  return "==> 2/5 取镜像 layer " + std::to_string(i) + "  [ 12.4 MB / 61.0 MB  20%]  <ok> & done\n";
}

class LogWriter : public kestrune::AdminRunner {
 public:
  LogWriter(bool keepRunning, bool grow) : keepRunning_(keepRunning || grow), grow_(grow) {}
  bool handsDescriptors() const override { return true; }
  kestrune::AdminOutcome run(const std::vector<std::string>&,
                             kestrune::NativeHandle logFd) override {
    std::string log;
    for (int i = 0; i < 400; ++i) log += logLine(i);
    if (!keepRunning_) log += "\n__KESTRUNE_DONE__=0\n";
    (void)!::write(static_cast<int>(logFd), log.data(), log.size());
    // A growing run: one more line every 10 ms, as a download's progress.
    for (int i = 400; grow_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string l = logLine(i);
      (void)!::write(static_cast<int>(logFd), l.data(), l.size());
    }
    // A run still going: the log stays as it is until the process is killed.
    while (keepRunning_) std::this_thread::sleep_for(std::chrono::hours(1));
    return {};
  }

 private:
  bool keepRunning_, grow_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  const bool grow = argc > 1 && std::strcmp(argv[1], "--growing") == 0;
  const bool running = grow || (argc > 1 && std::strcmp(argv[1], "--running") == 0);
  auto os = platformOs();
  agentSetup setup;
  setup.token = newAgentToken(*os).value_or("");
  setup.admin = std::make_shared<LogWriter>(running, grow);
  agentState st(*os, std::move(setup));
  // An uninstall through the agent's own workflow, as /api/uninstall starts it.
  RunOptions o;
  o.kind = RunKind::Uninstall;
  auto wf = st.newRun(std::move(o));
  st.lockRun()->workflow = wf;
  std::thread([wf] { wf->run(); }).detach();
  auto lines = [&] { return wf->snapshot().run.lines.size(); };
  if (running) {
    for (int i = 0; i < 600 && lines() < 400; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (wf->snapshot().run.done || lines() < 400 || (!grow && lines() != 400)) {
      std::fprintf(stderr, "the run is not going with 400 lines\n");
      std::_Exit(1);  // the stand-in run never returns: no joining it
    }
  } else {
    for (int i = 0; i < 600 && !wf->snapshot().settled; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!wf->snapshot().run.done || lines() != 400) {
      std::fprintf(stderr, "the run did not finish with 400 lines\n");
      return 1;
    }
  }
  AgentServer srv(st);
  auto port = srv.listen();
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().msg.c_str());
    return 1;
  }
  std::printf("token %s\nport %d\n", st.token().c_str(), *port);
  std::fflush(stdout);
  return srv.serve() ? 0 : 1;
}
