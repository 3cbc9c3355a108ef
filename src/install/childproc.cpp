/*
 * Starts a program with posix_spawn, waits for it and turns its end into a status. The program is
 * first looked up on PATH, then its descriptors and signal settings are prepared, and after the
 * spawn a single loop reads captured standard error, polls for the exit and enforces the time
 * limit. What is left in the pipe is drained before the status is decided. Calls share no state of
 * their own, only the process's environment and descriptors.
 */
#include "install/childproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace kestrune {

std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound includes path.size() so that an empty last entry counts, and an empty entry means
  // the working directory: "/bin:" tries /bin/name, then ./name.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string cand = end > start ? path.substr(start, end - start) : std::string(".");
    cand.push_back('/');
    cand.append(name);
    // Directories can carry the execute bit too, so access alone would accept one; only a regular
    // file counts.
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return "";
}

namespace {

ChildError otherError(std::string msg) {
  ChildError e;
  e.kind = ChildError::Kind::Other;
  e.msg = std::move(msg);
  return e;
}

// Decodes a waitpid status. Without a normal exit there is no exit status, so exitStatus is -1 and
// the message names the signal.
ChildStatus statusOf(int ws) {
  if (WIFEXITED(ws)) {
    int c = WEXITSTATUS(ws);
    if (c == 0) return {};
    ChildError e;
    e.kind = ChildError::Kind::Exited;
    e.exitStatus = c;
    e.msg = fmt::format("exit status {}", c);
    return std::unexpected(e);
  }
  ChildError e;
  e.kind = ChildError::Kind::Signaled;
  e.exitStatus = -1;
  e.msg = fmt::format("signal: {}", WIFSIGNALED(ws) ? ::strsignal(WTERMSIG(ws)) : "unknown");
  return std::unexpected(e);
}

}  // namespace

ChildRun runChild(const ChildSpec& job) {
  ChildRun r;
  if (job.argv.empty()) {
    r.status = std::unexpected(otherError("没有要运行的命令"));
    return r;
  }
  std::string prog = findOnPath(job.argv[0]);
  if (prog.empty()) {
    r.status = std::unexpected(
        otherError(fmt::format("exec: \"{}\": executable file not found in $PATH", job.argv[0])));
    return r;
  }

  int pipeFds[2] = {-1, -1};
  // pipe + FD_CLOEXEC rather than pipe2, which macOS lacks.
  if (job.captureErr && (::pipe(pipeFds) != 0 || ::fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC) != 0 ||
                          ::fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC) != 0)) {
    r.status = std::unexpected(otherError(fmt::format("pipe: {}", std::strerror(errno))));
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries these out in the order added, so an errFd of 1 follows a standard output
  // redirected by outFd. The copy made on descriptor 2 stays open across exec, although the pipe's
  // own ends are close-on-exec.
  if (job.inFd >= 0) posix_spawn_file_actions_adddup2(&fa, job.inFd, 0);
  if (job.outFd >= 0) posix_spawn_file_actions_adddup2(&fa, job.outFd, 1);
  if (job.captureErr) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  else if (job.errFd >= 0) posix_spawn_file_actions_adddup2(&fa, job.errFd, 2);

  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers refer to the strings in job.argv, which must stay unchanged until the spawn
  // returns; the list ends with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end must go, or the read end would never report end of file.
  if (job.captureErr) ::close(pipeFds[1]);
  if (rc != 0) {
    if (job.captureErr) ::close(pipeFds[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    r.status = std::unexpected(otherError(fmt::format("fork/exec {}: {}", prog, std::strerror(rc))));
    return r;
  }

  using clock = std::chrono::steady_clock;
  // Without a limit the deadline is the largest time point, which the clock does not pass.
  auto deadline = job.timeoutSeconds > 0 ? clock::now() + std::chrono::seconds(job.timeoutSeconds)
                                          : clock::time_point::max();
  int ws = 0;
  bool exited = false, timedOut = false;
  int readFd = job.captureErr ? pipeFds[0] : -1;
  // One loop collects standard error and notices the end, so a grandchild
  // that keeps the pipe open cannot hold us after the child has gone.
  while (!exited) {
    if (readFd >= 0) {
      pollfd p{readFd, POLLIN, 0};
      // Waits at most 100 ms, so that the exit and the deadline are still checked while the child
      // writes nothing.
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n > 0) r.captured.append(buf, static_cast<size_t>(n));
        else if (n == 0) {
          ::close(readFd);
          // End of file does not mean the child has ended; later passes sleep 50 ms between checks
          // instead.
          readFd = -1;
        }
      }
    } else {
      ::usleep(50 * 1000);
    }
    pid_t w = ::waitpid(pid, &ws, WNOHANG);
    if (w == pid) exited = true;
    else if (w < 0 && errno != EINTR) break;
    // After the kill the loop goes on until waitpid has collected the child, so no zombie is left
    // behind.
    if (!exited && clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      timedOut = true;
    }
  }
  if (readFd >= 0) {
    // Whatever is already buffered, without waiting for late writers.
    pollfd p{readFd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      char buf[4096];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n <= 0) break;
      r.captured.append(buf, static_cast<size_t>(n));
    }
    ::close(readFd);
  }
  if (!exited) {
    r.status = std::unexpected(otherError("wait: " + std::string(std::strerror(errno))));
    return r;
  }
  // Tested before statusOf, which would report the kill at the limit as an ordinary signal.
  if (timedOut) {
    r.status = std::unexpected(otherError(fmt::format("超过 {} 秒仍未结束，已终止", job.timeoutSeconds)));
    return r;
  }
  r.status = statusOf(ws);
  return r;
}

}  // namespace kestrune
