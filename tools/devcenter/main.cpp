// kestrune-devcenter: the simulated platform on loopback, or, for
// scripts/demo, the client library's sign-in chain run against it
// (--sign-in, --claim-code) and the stand-in for the privileged install step
// (--replay-install).
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "replay_admin.h"
#include "server.h"

namespace fs = std::filesystem;
using namespace kestrune;
using namespace kestrune::devcenter;

namespace {

bool isLoopback(const std::string& url) {
  for (const char* p : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (url.rfind(p, 0) == 0) return true;
  return false;
}

// Points the client library at the running simulator; loopback only.
// `what` names the mode in messages.
Status useSimulator(const Options& o, const std::string& what) {
  const char* center = std::getenv("KESTRUNE_CENTER");
  std::string addr = center && *center ? center : fmt::format("http://127.0.0.1:{}", o.port);
  if (!isLoopback(addr))
    return fail(fmt::format("{} 只对本机的模拟平台用，KESTRUNE_CENTER 现在是 {}", what, addr));
  ::setenv("KESTRUNE_CENTER", addr.c_str(), 1);
  const char* wrenly = std::getenv("KESTRUNE_WRENLY_BASE");
  if (!wrenly || !*wrenly)
    ::setenv("KESTRUNE_WRENLY_BASE", addr.c_str(), 1);
  else if (!isLoopback(wrenly))
    return fail(
        fmt::format("{} 只对本机的模拟平台用，KESTRUNE_WRENLY_BASE 现在是 {}", what, wrenly));
  return {};
}

// Signs the demo account in through the client's own chain (account center,
// then the session exchange).
Result<Session> demoLogin(const Options& o) {
  auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), o.user, o.password);
  if (!login) return fail("登录失败：" + login.error().msg);
  auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                       login->User.ID, login->User.Name);
  if (!sess) return fail("换中心会话失败：" + sess.error().msg);
  return *sess;
}

// Signs the demo account in and stores the session under `home`.
int signIn(const Options& o) {
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(o.signInHome, ec), ec);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    std::error_code e2;
    if (fs::exists(target) && fs::equivalent(target, pw->pw_dir, e2)) {
      fmt::print(stderr, "--sign-in 不会写你真正的家目录（{}）；请给一个演示用的目录\n",
                 pw->pw_dir);
      return 2;
    }
  }
  if (auto st = useSimulator(o, "--sign-in"); !st) {
    fmt::print(stderr, "{}\n", st.error().msg);
    return 2;
  }
  fs::create_directories(target, ec);
  if (ec) {
    fmt::print(stderr, "建不了目录 {}：{}\n", target.string(), ec.message());
    return 1;
  }
  ::setenv("HOME", target.c_str(), 1);
  auto sess = demoLogin(o);
  if (!sess) {
    fmt::print(stderr, "{}\n", sess.error().msg);
    return 1;
  }
  if (auto st = saveSession(*platformOs(), *sess); !st) {
    fmt::print(stderr, "存会话失败：{}\n", st.error().msg);
    return 1;
  }
  fmt::print("已登录为「{}」，会话存在 {}\n", sess->Account.Name, sessionPath(*platformOs()));
  return 0;
}

// Prints one fresh claim code of the demo account; nothing is stored.
int claimCode(const Options& o) {
  if (auto st = useSimulator(o, "--claim-code"); !st) {
    fmt::print(stderr, "{}\n", st.error().msg);
    return 2;
  }
  auto sess = demoLogin(o);
  if (!sess) {
    fmt::print(stderr, "{}\n", sess.error().msg);
    return 1;
  }
  Client c = NewClient(CenterBase(envOr("KESTRUNE_CENTER")));
  c.Token = sess->Token;
  auto r = c.Claim(1);
  if (!r || r->Codes.empty()) {
    fmt::print(stderr, "生成装机码失败：{}\n", r ? "中心没给装机码" : r.error().msg);
    return 1;
  }
  fmt::print("{}\n", r->Codes.front());
  return 0;
}

// Stands in for pkexec: replays the chosen outcome to standard output (the
// log the runner handed over) and keeps the simulated node's state.
int replayInstall(const Options& o) {
  bool uninstall = ReplayAdmin::wrapperOf(o.replayArgv).find(" --uninstall") != std::string::npos;
  auto run = replayRun(uninstall ? "uninstall" : o.replayOutcome, o.replayLogs);
  if (!run) {
    fmt::print(stderr, "kestrune-devcenter：{}\n", run.error().msg);
    return 1;
  }
  // Authorised: the launcher now asks for the credentials (an install).
  if (!ReplayAdmin::takeCredentials(o.replayArgv, STDIN_FILENO)) {
    fmt::print(stderr, "kestrune-launch: 没有收到凭据\n");
    return 125;
  }
  ReplayAdmin admin(run->log, run->status, std::chrono::milliseconds(o.replayPaceMs));
  admin.run(o.replayArgv, STDOUT_FILENO);
  if (!o.nodeStateFile.empty()) {
    std::error_code ec;
    if (uninstall) {
      fs::remove(o.nodeStateFile, ec);
    } else if (run->status == 0 && run->log.find(kNeedRebootMarker) == std::string::npos) {
      std::ofstream(o.nodeStateFile) << "running\n";
    }
  }
  return 0;
}

int serve(const Options& o) {
  // Signals are taken by sigwait below; block them before httplib starts its
  // threads so none of those threads receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::mutex outMu;
  DevCenter center(o, {}, [&outMu](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  DevServer srv(center);
  auto port = srv.start(o.port);
  if (!port) {
    fmt::print(stderr, "kestrune-devcenter：{}\n", port.error().msg);
    return 1;
  }
  std::string fails;
  for (const auto& f : o.fails) fails += fmt::format(" {}={}", f.path, f.status);
  {
    std::lock_guard lock(outMu);
    fmt::print(
        "kestrune-devcenter 已启动：{url}\n"
        "  中心和啾啾账号中心都在这个地址：KESTRUNE_CENTER={url} KESTRUNE_WRENLY_BASE={url}\n"
        "  演示账号：用户名 {user}  密码 {pw}\n"
        "  短信登录：手机号 {phone}（验证码会打印在这里）\n"
        "  故障开关：--reject-tokens {rej}，--slow {slow} ms，--fail{fails}\n"
        "  Ctrl-C 停止\n",
        fmt::arg("url", srv.url()), fmt::arg("user", kDemoUser), fmt::arg("pw", kDemoPassword),
        fmt::arg("phone", kDemoPhone), fmt::arg("rej", o.rejectTokens ? "开" : "关"),
        fmt::arg("slow", o.slowMs), fmt::arg("fails", fails.empty() ? " 无" : fails));
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&set, &sig);
  srv.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opt = parseOptions(args);
  if (!opt) {
    fmt::print(stderr, "kestrune-devcenter：{}\n", opt.error().msg);
    return 2;
  }
  if (opt->help) {
    fmt::print("{}", helpText());
    return 0;
  }
  if (!opt->replayOutcome.empty()) return replayInstall(*opt);
  if (opt->claimCode) return claimCode(*opt);
  if (!opt->signInHome.empty()) return signIn(*opt);
  return serve(*opt);
}
