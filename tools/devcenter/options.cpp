/*
 * Turns the argument list into one Options value, or into the message for the first argument it
 * cannot accept. The list is cut at the first "--", the part before it is normalised so that a
 * value follows its option as a separate argument, and a single loop then reads options and checks
 * their ranges. Defaults come from Options itself, so an option that is not given leaves its field
 * alone. Which mode runs is not decided here, and a rule that ties two options together is checked
 * after the loop.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "devcenter.h"
#include "replay_admin.h"

namespace kestrune::devcenter {

namespace {

// Accepts a decimal number only if it fills the whole string and lies within lo to hi, both
// included. Empty text, "12x", "+5" and a number too large for int64_t all fail, and `out` is then
// left as it was.
bool readInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

// The placeholders are filled by position, so the arguments must keep the order of the text:
// outcomes, user, password, phone.
std::string helpText() {
  return fmt::format(
      "kestrune-devcenter：本机模拟的算力中心与啾啾账号中心（只听 127.0.0.1）\n"
      "\n"
      "用法：\n"
      "  kestrune-devcenter [选项]             启动模拟平台\n"
      "  kestrune-devcenter --sign-in HOME     用演示账号登录，把会话存进 HOME/.kestrune\n"
      "                                        （地址取 KESTRUNE_CENTER / KESTRUNE_WRENLY_BASE，\n"
      "                                        没设时是 http://127.0.0.1:--port）\n"
      "\n"
      "选项：\n"
      "  --port N            监听端口（默认 8801；0 = 随便挑一个空闲端口）\n"
      "  --reject-tokens     所有会话令牌都回 401（测「登录失效」）\n"
      "  --slow MS           每个回复前先等 MS 毫秒\n"
      "  --fail PATH=STATUS  这个路径一律回 STATUS（400–599；PATH 以 * 结尾表示前缀），可重复\n"
      "  --settle S          设备启动/重试/新装机时中间状态持续的秒数（默认 8）\n"
      "  --quiet             不打印请求日志\n"
      "  --user U --password P   --sign-in / --claim-code 用的账号（默认演示账号）\n"
      "\n"
      "演示用的替身：\n"
      "  kestrune-devcenter --claim-code     用演示账号登录，打印一个新装机码（不登录装机时用）\n"
      "  kestrune-devcenter --replay-install 结果 --logs 目录 [--pace MS] [--node-state 文件] -- "
      "命令…\n"
      "                      代替 pkexec：什么都不以 root 运行，把安装日志样本（目录下的\n"
      "                      success.log 等）每 MS 毫秒一行写到标准输出，末尾写结束哨兵；\n"
      "                      结果可选 {}；卸载时回放 uninstall.log。\n"
      "                      --node-state：装好后写 running、卸载后删掉，给 docker 替身读\n"
      "\n"
      "演示账号：用户名 {}，密码 {}；短信登录手机号 {}，验证码打印在本程序的输出里。\n",
      kReplayOutcomes, kDemoUser, kDemoPassword, kDemoPhone);
}

Result<Options> parseOptions(const std::vector<std::string>& argsIn) {
  Options o;
  // Everything after "--" is the command a stand-in was handed, never options.
  auto dashes = std::find(argsIn.begin(), argsIn.end(), "--");
  // The marker itself is dropped, but a second "--" stays in the command. Without a marker
  // `dashes` is the end, and the loop below reads the whole list.
  if (dashes != argsIn.end()) o.replayArgv.assign(dashes + 1, argsIn.end());
  // "--opt=value" reads like "--opt value".
  std::vector<std::string> args;
  for (auto it = argsIn.begin(); it != dashes; ++it) {
    const std::string& a = *it;
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      std::string name = a.substr(0, eq);
      // Only options that take a value are split, so a new one must be added here as well as
      // below. "--quiet=1" stays whole and ends as an unknown option.
      if (name == "--port" || name == "--slow" || name == "--fail" || name == "--settle" ||
          name == "--sign-in" || name == "--user" || name == "--password" ||
          name == "--replay-install" || name == "--logs" || name == "--pace" ||
          name == "--node-state") {
        args.push_back(name);
        // Cut at the first '=', so "--fail=/api/me=503" still hands "/api/me=503" on to be split
        // again.
        args.push_back(a.substr(eq + 1));
        continue;
      }
    }
    args.push_back(a);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it as an option. It
    // is taken whatever it looks like: in "--user --quiet" the user name is "--quiet".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      // Parsing goes on, so a bad argument after --help still gives an error.
      o.help = true;
    } else if (a == "--reject-tokens") {
      o.rejectTokens = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--port") {
      auto v = value();
      int64_t n = 0;
      if (!v || !readInt(*v, 0, 65535, n)) return fail("--port 后面要跟 0 到 65535 的端口号");
      o.port = static_cast<int>(n);
    } else if (a == "--slow") {
      auto v = value();
      int64_t n = 0;
      if (!v || !readInt(*v, 0, 600000, n)) return fail("--slow 后面要跟 0 到 600000 的毫秒数");
      o.slowMs = static_cast<int>(n);
    } else if (a == "--settle") {
      auto v = value();
      int64_t n = 0;
      if (!v || !readInt(*v, 0, 86400, n)) return fail("--settle 后面要跟 0 到 86400 的秒数");
      o.settleSeconds = n;
    } else if (a == "--fail") {
      auto v = value();
      const std::string bad =
          "--fail 的格式是 PATH=STATUS，例如 /api/me=503（PATH 以 / 开头，STATUS 在 400 到 599 "
          "之间）";
      if (!v) return fail(bad);
      // The last '=' divides path from status, so the path may hold one itself: "/a=b=503" gives
      // "/a=b" and 503.
      auto eq = v->rfind('=');
      int64_t st = 0;
      if (eq == std::string::npos || eq == 0 || (*v)[0] != '/' ||
          !readInt(v->substr(eq + 1), 400, 599, st))
        return fail(bad);
      // Repeats add up in command-line order, whereas a repeated single-value option keeps its
      // last value.
      o.fails.push_back({v->substr(0, eq), static_cast<int>(st)});
    } else if (a == "--sign-in") {
      auto v = value();
      if (!v || v->empty()) return fail("--sign-in 后面要跟一个目录（会话存进它下面的 .kestrune）");
      o.signInHome = *v;
    } else if (a == "--user") {
      auto v = value();
      if (!v) return fail("--user 后面要跟用户名");
      o.user = *v;
    } else if (a == "--password") {
      auto v = value();
      if (!v) return fail("--password 后面要跟密码");
      o.password = *v;
    } else if (a == "--claim-code") {
      o.claimCode = true;
    } else if (a == "--replay-install") {
      auto v = value();
      if (!v || v->empty())
        return fail(std::string("--replay-install 后面要跟安装结果：") + kReplayOutcomes);
      o.replayOutcome = *v;
    } else if (a == "--logs") {
      auto v = value();
      if (!v || v->empty()) return fail("--logs 后面要跟安装日志样本的目录");
      o.replayLogs = *v;
    } else if (a == "--pace") {
      auto v = value();
      int64_t n = 0;
      if (!v || !readInt(*v, 0, 10000, n)) return fail("--pace 后面要跟 0 到 10000 的毫秒数");
      o.replayPaceMs = static_cast<int>(n);
    } else if (a == "--node-state") {
      auto v = value();
      if (!v || v->empty()) return fail("--node-state 后面要跟一个文件");
      o.nodeStateFile = *v;
    } else {
      return fail("不认识的选项：" + a + "（--help 看用法）");
    }
  }
  // Checked once everything is read, so the two options may come in either order.
  if (!o.replayOutcome.empty() && o.replayLogs.empty())
    return fail("--replay-install 要和 --logs 一起用");
  return o;
}

}  // namespace kestrune::devcenter
