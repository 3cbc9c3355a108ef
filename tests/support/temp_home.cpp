#include "support/temp_home.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace kestrune::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "kestrune-home-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? made : tmpl;
  env_.push_back(new ScopedEnv("HOME", path_));
  for (const char* n : {"KESTRUNE_CENTER", "KESTRUNE_WRENLY_BASE", "KESTRUNE_NAME"})
    env_.push_back(new ScopedEnv(n, std::nullopt));
}

TempHome::~TempHome() {
  for (auto it = env_.rbegin(); it != env_.rend(); ++it) delete *it;
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempHome::read(const std::string& relative) const {
  return readFile(path_ + "/" + relative);
}

void TempHome::write(const std::string& relative, const std::string& content) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     bool mergeStderr, int timeoutSeconds) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) {
    // No child: close both ends, and never wait for "any child" below.
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {};
  }
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (mergeStderr) ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(timeoutSeconds)};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    for (auto& a : full) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  RunResult r;
  char buf[4096];
  // Read until the output ends, but not for ever: a process the command left
  // behind (a Wine service, a daemon) may hold the pipe open long after the
  // command and its time limit have ended. Two seconds after the command is
  // gone, or once its limit and the kill grace have passed, reading stops.
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::seconds(timeoutSeconds + 10);
  std::optional<Clock::time_point> goneAt;
  int st = 0;
  bool reaped = false;
  for (;;) {
    if (!reaped && ::waitpid(pid, &st, WNOHANG) == pid) {
      reaped = true;
      goneAt = Clock::now();
    }
    auto now = Clock::now();
    if (now > limit || (goneAt && now - *goneAt > std::chrono::seconds(2))) break;
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the end of the output
  }
  ::close(pipefd[0]);
  if (!reaped) {
    if (Clock::now() > limit) ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace kestrune::testing
