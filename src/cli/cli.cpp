/*
 * Turns the argument list into options and a command word, then runs the matching command and
 * returns its exit status. runMain drives it: parseGlobal separates the global options from the
 * remaining words, the center and wrenly addresses are resolved into the same Options, and only
 * then is the first remaining word compared with the known commands. Commands print through a
 * stream that runMain wraps once, so the colour choice holds for what they write to it. The
 * status, version and usage texts are produced here, while the window, agent, install and claim
 * work is handed on.
 */
#include "cli/cli.h"

#include <charconv>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "agent/agent_main.h"
#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "cli/claim_cmd.h"
#include "cli/install_cmd.h"
#include "cli/json_out.h"
#include "cli/no_color.h"
#ifndef _WIN32
#include "machine/probes.h"
#endif
#include "os/base/textfmt.h"
#include "window/window.h"

namespace kestrune {

// Options may stand before or after the command word, because whatever is not recognised goes to
// `rest` in its order. An unknown "--word" lands there too and is left for the command to judge.
// Help returns at once, so later arguments are not read and the device name from the environment
// is not applied.
ParsedArgs parseGlobal(const std::vector<std::string>& args,
                       const std::optional<std::string>& deviceNameEnv) {
  ParsedArgs p;
  Options& o = p.options;
  // Records that --name was given at all, so an explicit empty name still wins over the
  // environment.
  bool named = false;
  // Takes the next argument as the value whatever it looks like: "--name --json" names the device
  // "--json" and leaves JSON output off. As the last argument, an option gets an empty value.
  auto next = [&](size_t& i) -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--center")
      o.center = next(i);
    else if (a == "--name") {
      o.name = next(i);
      named = true;
    } else if (a == "--model")
      o.model = next(i);
    else if (a == "--creds")
      o.creds = next(i);
    else if (a == "--context") {
      std::string v = next(i);
      // A decimal integer read from the start of the value; none read: no change.
      size_t k = 0;
      // from_chars does not accept a leading '+', so the sign is stepped over here and a '-' is
      // put back below. "-12k" reads 12, stops at the 'k' and gives -12; "abc" or a number beyond
      // int64_t leaves the context as it was.
      if (k < v.size() && (v[k] == '-' || v[k] == '+')) ++k;
      int64_t n = 0;
      auto r = std::from_chars(v.data() + k, v.data() + v.size(), n);
      if (r.ec == std::errc() && r.ptr != v.data() + k) o.context = (k && v[0] == '-') ? -n : n;
    } else if (a == "--cpu" || a == "-Cpu" || a == "--force-cpu") {
      o.cpu = true;
    } else if (a == "--tray") {
      o.tray = true;
    } else if (a == "--json")
      p.json = true;
    else if (a == "--no-idle-detect" || a == "-NoIdleDetect")
      o.noIdleDetect = true;
    else if (a == "--idle-detect" || a == "-IdleDetect")
      o.noIdleDetect = false;
    else if (a == "-h" || a == "--help") {
      p.help = true;
      return p;
    } else
      p.rest.push_back(a);
  }
  // sudo and the elevation dialog drop the environment: the name travels
  // in the options from here.
  if (!named && deviceNameEnv) o.name = *deviceNameEnv;
  return p;
}

// On POSIX "/opt/bin/kestrune.exe" becomes "kestrune". A backslash separates directories only in
// the Windows build, since elsewhere it is an ordinary file name character. The suffix match is
// case-sensitive.
std::string binName(const std::string& argv0) {
#ifdef _WIN32
  auto slash = argv0.find_last_of("/\\");
#else
  auto slash = argv0.find_last_of('/');
#endif
  std::string b = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  if (b.size() >= 4 && b.compare(b.size() - 4, 4, ".exe") == 0) b.resize(b.size() - 4);
  return b;
}

// The placeholders are filled by position: a new line that shows the program name needs its own
// `bin` at the same place in the argument list.
void usage(std::ostream& out, const std::string& bin) {
  fmt::print(out,
             "{} 客户端 {}\n"
             "\n"
             "用法：\n"
             "  {}                          打开窗口（登录 → 看账号/设备 → 一键装机）\n"
             "  {} install <装机码> [选项]   在**本机**安装一个节点（免登录，适合批量）\n"
             "  {} uninstall                卸载本机节点（保留权重卷）\n"
             "  {} status                   命令行查看我的设备\n"
             "  {} claim [--count N]        给别的机器生成装机码（需登录，N 为 1-50）\n"
             "\n"
             "选项：\n"
             "  --center <url>   中心地址（默认 {}）\n"
             "  --name <名字>    这台设备的显示名（默认主机名）\n"
             "  --model <档位>   模型档位 Q2_0|IQ2_XS|IQ3_XXS|IQ3_S|Coder\n"
             "  --context <n>    上下文长度\n"
             "  --cpu            无 GPU 时只用 CPU 验证装机流程（跑不动模型）\n"
             "  --no-idle-detect 关掉闲时检测（默认开：有人用机器就自动让出显卡）\n"
             "  --json           机器可读输出\n"
             "  --tray           打开窗口时先收在托盘里（开机时启动用）\n"
             "\n"
             "先把装机码喂给它：窗口里「生成装机码」或在浏览器登录后复制。\n"
             "装机码别写在命令行上（本机其他用户看得见）：{} install - 从标准输入读，\n"
             "或放进环境变量 KESTRUNE_CLAIM_CODE 再运行 {} install。\n",
             kProduct, kVersion, bin, bin, bin, bin, bin, kDefaultCenter, bin, bin);
}

void cmdVersion(std::ostream& out) {
  fmt::print(out, "{} client {} ({}/{})\n", kProduct, kVersion, buildOS(), buildArch());
}

// Asks for the account first and falls back to the public figures when that fails with anything
// but BadReply. Both the account and the public answer return 0; 1 means that neither could be
// shown.
int cmdStatus(Os& os, const Options& opts, std::ostream& out) {
  auto sess = loadSession(os);
  Client c = NewClient(CenterBase(opts.center), os);
  if (sess && !sess->Token.empty()) c.Token = sess->Token;
  auto me = c.Me();
  if (me) {
    auto field = [&](const char* k) -> std::string {
      // A key missing from the account object reaches valueText as a null pointer, so one absent
      // field does not stop the report.
      if (!me->Account.is_object()) return "<nil>";
      auto it = me->Account.find(k);
      return valueText(it == me->Account.end() ? nullptr : &*it);
    };
    fmt::print(out, "账号：{}（{}）\n设备 {} 台：\n", field("name"), field("username"),
               me->Nodes.size());
    for (const auto& n : me->Nodes)
      fmt::print(out, "  {} {} {} {}\n", padRight(n.Name, 24), padRight(n.State, 8), n.GPU,
                 n.Quant);
    return 0;
  }
  // The center answered the signed-in question with no account: saying
  // "signed out" or printing an empty account would both be wrong.
  if (me.error().kind == ErrorKind::BadReply) {
    fmt::print(out, "拿不到状态： {}\n", me.error().msg);
    return 1;
  }
  auto pub = c.Public();
  if (pub) {
    fmt::print(out, "未登录。平台当前：在线 {} / 共 {} 台，累计 {} tokens\n", pub->OnlineNodes,
               pub->TotalNodes, pub->TokensServed);
    return 0;
  }
  // Both questions failed; the text shown is the error of the first one, about the account.
  fmt::print(out, "拿不到状态： {}\n", me.error().msg);
  return 1;
}

namespace {

// This machine's node container, for `status --json`; the Windows build has
// no container engine of its own to ask.
std::string localNode([[maybe_unused]] Os& os) {
#ifdef _WIN32
  return "";
#else
  return localNodeState(os);
#endif
}

}  // namespace

// An empty string and none are different results. Standard input that ends before a line gives an
// empty string, which still goes to cmdInstall, while none makes runMain print the usage line. An
// argument after the command word wins over the environment variable, even when it is empty.
std::optional<std::string> claimCodeOf(Os& os, const ParsedArgs& p, std::istream& in) {
  if (p.rest.size() >= 2) {
    if (p.rest[1] != "-") return p.rest[1];
    std::string line;
    if (!std::getline(in, line)) return std::string();
    // getline removes the '\n' only, so a line ending in CRLF would otherwise carry a '\r' into
    // the code.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (auto env = os.env("KESTRUNE_CLAIM_CODE"); env && !env->empty()) return *env;
  return std::nullopt;
}

int runMain(Os& os, const std::vector<std::string>& argv, std::ostream& terminal,
            const std::optional<std::string>& installer, std::istream& in) {
  PlainWhenNoColor plain(terminal);
  std::ostream& out = plain.stream();
  std::string bin = binName(argv.empty() ? "kestrune" : argv[0]);
  // An empty argv has no program name to skip, and stepping one past its end would be undefined.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  ParsedArgs p = parseGlobal(args, os.env("KESTRUNE_NAME"));
  // Resolved here, once: everything below is handed the address.
  p.options.center = resolveCenter(p.options.center, os.env("KESTRUNE_CENTER"));
  p.options.wrenly = WrenlyBase(os.env("KESTRUNE_WRENLY_BASE").value_or(""));
  const Options& opts = p.options;
  if (p.help) {
    usage(out, bin);
    return 0;
  }
  std::string cmd = p.rest.empty() ? "ui" : p.rest[0];
  // With no command word, or an empty one, the window opens.
  if (cmd.empty() || cmd == "ui" || cmd == "app") return runUI(os, out, opts);
  if (cmd == "agent") return agentMain(os, out, std::cerr, opts);
  if (cmd == "status")
    return p.json ? cmdStatusJson(os, opts, out, localNode(os)) : cmdStatus(os, opts, out);
  if (cmd == "install") {
    auto code = claimCodeOf(os, p, in);
    if (!code) {
      fmt::print(out, "用法：install <装机码>   （装机码在客户端窗口里生成）\n");
      return 2;
    }
    return cmdInstall(os, opts, *code, out, installer);
  }
  // The command word came from rest[0], so begin() + 1 is valid here. parseGlobal has already
  // taken --json out, which is why claimCountOf can reject everything but --count.
  if (cmd == "claim")
    return cmdClaim(os, opts, std::vector<std::string>(p.rest.begin() + 1, p.rest.end()), p.json,
                    out);
  if (cmd == "version") {
    if (p.json) return cmdVersionJson(out);
    cmdVersion(out);
    return 0;
  }
  if (cmd == "uninstall") return cmdUninstall(os, opts, out, installer);
  // An unknown command prints the same text as --help but returns 2, so a script can tell a typo
  // from a request for help.
  usage(out, bin);
  return 2;
}

}  // namespace kestrune
