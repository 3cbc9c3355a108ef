// The timing loop of bench/startup.sh: runs the C reference, `kestrune
// version`, `kestrune status`, curl making the requests `status` makes
// (signed out: /api/me, then /api/public, one connection each) and `kestrune
// agent` (until its ping answers) in turn, round after round, and prints each
// one's median and quartiles, the ratios to the reference, and the ratio of
// `status` to curl, per round and overall.
//
//   startup_timer ROUNDS REFERENCE KESTRUNE CENTER_URL   (HOME from the environment)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

pid_t spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) {
    perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One run of a command to its end, its output thrown away; exits on failure.
double runOnce(const std::vector<std::string>& argv) {
  int devnull = open("/dev/null", O_WRONLY);
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, devnull);
  int st = 0;
  waitpid(pid, &st, 0);
  double ms = msSince(t0);
  close(devnull);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s %s failed (status %d)\n", argv[0].c_str(),
                 argv.size() > 1 ? argv[1].c_str() : "", st);
    std::exit(1);
  }
  return ms;
}

bool pingAnswers(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req =
        "GET /api/ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {0};
      ssize_t n = read(s, buf, sizeof buf - 1);
      ok = n > 12 && std::string(buf, n).find(" 200 ") != std::string::npos;
    }
  }
  close(s);
  return ok;
}

// Start-to-ready of the agent: from the spawn until its ping answers 200.
double agentOnce(const std::string& kestrune) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) std::exit(1);
  auto t0 = Clock::now();
  pid_t pid = spawn({kestrune, "agent"}, pipeFd[1]);
  close(pipeFd[1]);
  std::string seen;
  int port = 0;
  char buf[256];
  while (port == 0) {
    ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the agent ended before printing its address: %s\n", seen.c_str());
      std::exit(1);
    }
    seen.append(buf, n);
    if (auto at = seen.find("http://127.0.0.1:"); at != std::string::npos) {
      auto end = seen.find('\n', at);
      if (end != std::string::npos) port = std::atoi(seen.c_str() + at + 17);
    }
  }
  while (!pingAnswers(port)) usleep(100);
  double ms = msSince(t0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(pipeFd[0]);
  // The next round starts as this one did: no earlier agent to look at.
  std::filesystem::path state = std::filesystem::path(std::getenv("HOME")) / ".kestrune";
  std::filesystem::remove(state / "agent.port");
  std::filesystem::remove(state / "agent.json");
  return ms;
}

struct Stats {
  double p25, median, p75;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
  return {at(0.25), at(0.5), at(0.75)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: startup_timer ROUNDS REFERENCE KESTRUNE CENTER_URL\n");
    return 2;
  }
  int rounds = std::max(1, std::atoi(argv[1]));
  std::string ref = argv[2], kestrune = argv[3], center = argv[4];
  // One connection per request, as `status` makes them: on a kept-alive
  // connection curl's second request waits out the simulator's delayed
  // acknowledgement (about 40 ms), which would flatter the comparison.
  const std::vector<std::string> curl = {
      "/usr/bin/curl", "-s", "-H",        "Connection: close", "-o",
      "/dev/null",     "-o", "/dev/null", center + "/api/me",  center + "/api/public"};
  std::vector<double> tRef, tVersion, tStatus, tCurl, tAgent, statusToCurl;
  // One warm-up round fills the page cache for every case.
  runOnce({ref});
  runOnce({kestrune, "version"});
  runOnce({kestrune, "status"});
  runOnce(curl);
  agentOnce(kestrune);
  for (int i = 0; i < rounds; ++i) {
    tRef.push_back(runOnce({ref}));
    tVersion.push_back(runOnce({kestrune, "version"}));
    // Which of the pair goes first alternates, so neither always follows the other.
    if (i % 2 == 0) {
      tStatus.push_back(runOnce({kestrune, "status"}));
      tCurl.push_back(runOnce(curl));
    } else {
      tCurl.push_back(runOnce(curl));
      tStatus.push_back(runOnce({kestrune, "status"}));
    }
    statusToCurl.push_back(tStatus.back() / tCurl.back());
    if (i % 4 == 0) tAgent.push_back(agentOnce(kestrune));
  }
  Stats r = stats(tRef);
  std::printf("%d rounds, interleaved; milliseconds (25%% / median / 75%%), ratio of medians\n",
              rounds);
  auto row = [&](const char* name, const std::vector<double>& t) {
    Stats s = stats(t);
    std::printf("  %-34s %7.2f %7.2f %7.2f   %5.1fx\n", name, s.p25, s.median, s.p75,
                s.median / r.median);
  };
  row("C program printing the line", tRef);
  row("kestrune version", tVersion);
  row("kestrune status (simulator)", tStatus);
  row("curl, the same two requests", tCurl);
  row("kestrune agent, start to ready", tAgent);
  Stats pr = stats(statusToCurl);
  std::printf("status / curl: %.2fx (medians); per round 25%% / median / 75%%: %.2f %.2f %.2f\n",
              stats(tStatus).median / stats(tCurl).median, pr.p25, pr.median, pr.p75);
  return 0;
}
