// The real process runner of the probes: posix_spawn with a pipe for
// standard output and a deadline, after which the child's whole process group
// is killed, so that a hung nvidia-smi or docker cannot hang a checkup.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "machine/probes.h"

extern char** environ;

namespace kestrune {

namespace {

// Output kept per command; the rest is read and dropped so the child never blocks.
constexpr size_t kMaxOutput = 4u << 20;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class RealProcessRunner final : public ProcessRunner {
 public:
  std::optional<std::string> lookPath(const std::string& program) override {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos)
      return isExecutableFile(program) ? std::optional(program) : std::nullopt;
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      std::string dir =
          path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // Empty entries would mean the working directory: never run a program from there.
      if (!dir.empty() && dir.front() == '/') {
        std::string cand = dir + "/" + program;
        if (isExecutableFile(cand)) return cand;
      }
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    return std::nullopt;
  }

  ProcResult run(const std::string& program, const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout) override {
    ProcResult r;
    auto path = lookPath(program);
    if (!path) return r;

    // Close-on-exec from the start, so a program another task spawns meanwhile
    // cannot inherit the pipe and keep it open.
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
#else
    if (::pipe(fds) != 0) return r;
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // own group: the time-out kills its children too
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return r;
    }
    r.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remainingMs = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };

    bool open = true;
    char buf[8192];
    while (open) {
      int left = remainingMs();
      if (left == 0) break;
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
        break;
      }
      size_t keep =
          r.out.size() < kMaxOutput ? std::min(kMaxOutput - r.out.size(), size_t(got)) : 0;
      r.out.append(buf, keep);
    }
    ::close(fds[0]);

    // Output still open at the deadline (the program, or a child it left behind,
    // holds it): the run is not complete, so it counts as timed out.
    if (open) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      r.timedOut = true;
      return r;
    }

    // Standard output is closed: wait for the exit until the deadline.
    int status = 0;
    while (true) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (remainingMs() == 0) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.timedOut = true;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
  }
};

}  // namespace

ProcessRunner& realProcessRunner() {
  static RealProcessRunner runner;
  return runner;
}

}  // namespace kestrune
