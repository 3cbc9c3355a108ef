/*
 * Runs a program as a separate process for a test: one function forks and replaces the child, the
 * other ends it by the pid that the first returned.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kestrune::testing {

pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& setEnv,
                 const std::vector<std::string>& unsetEnv, const std::string& outPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& u : unsetEnv) unsetenv(u.c_str());
  // putenv keeps the pointer itself, hence the strdup. Unsetting ran first, so a name in both
  // lists ends up set.
  for (const auto& kv : setEnv) putenv(strdup(kv.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  execv(args[0], args.data());
  _exit(127);
}

void stopChild(pid_t pid) {
  // A failed fork gives -1, which kill would take as every process it may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace kestrune::testing
