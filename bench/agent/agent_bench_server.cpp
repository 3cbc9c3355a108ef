// Serves the agent's route table on a loopback port after a finished run of
// 400 log lines, for the load script. The privileged run is a stand-in that
// writes the log itself; nothing runs as administrator.
//
// Usage: agent_bench_server   (HOME should be a temporary folder)
// Prints "port N" once serving; runs until killed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "install/runner.h"

namespace {

class LogWriter : public kestrune::AdminRunner {
 public:
  bool handsDescriptors() const override { return true; }
  kestrune::AdminOutcome run(const std::vector<std::string>&,
                             kestrune::NativeHandle logFd) override {
    std::string log;
    for (int i = 0; i < 400; ++i)
      log += "==> 2/5 取镜像 layer " + std::to_string(i) +
             "  [ 12.4 MB / 61.0 MB  20%]  <ok> & done\n";
    log += "\n__KESTRUNE_DONE__=0\n";
    (void)!::write(static_cast<int>(logFd), log.data(), log.size());
    return {};
  }
};

}  // namespace

int main() {
  using namespace kestrune;
  auto os = platformOs();
  agentState st(*os);
  st.admin = std::make_shared<LogWriter>();
  auto runner = newRunner(*os, {}, st.admin);
  if (auto s = runner->Start(true, "", "", false); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().msg.c_str());
    return 1;
  }
  runner->waitFinished(30000);
  runner->poll();
  if (!runner->snapshot().done || runner->snapshot().lines.size() != 400) {
    std::fprintf(stderr, "the run did not finish with 400 lines\n");
    return 1;
  }
  st.runner = runner;
  AgentServer srv(st);
  auto port = srv.listen();
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().msg.c_str());
    return 1;
  }
  std::printf("port %d\n", *port);
  std::fflush(stdout);
  return srv.serve() ? 0 : 1;
}
