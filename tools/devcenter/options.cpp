#include <charconv>

#include <fmt/format.h>

#include "devcenter.h"

namespace kestrune::devcenter {

namespace {

bool readInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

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
      "  --user U --password P   --sign-in 用的账号（默认演示账号）\n"
      "\n"
      "演示账号：用户名 {}，密码 {}；短信登录手机号 {}，验证码打印在本程序的输出里。\n",
      kDemoUser, kDemoPassword, kDemoPhone);
}

Result<Options> parseOptions(const std::vector<std::string>& argsIn) {
  Options o;
  // "--opt=value" reads like "--opt value".
  std::vector<std::string> args;
  for (const auto& a : argsIn) {
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      std::string name = a.substr(0, eq);
      if (name == "--port" || name == "--slow" || name == "--fail" || name == "--settle" ||
          name == "--sign-in" || name == "--user" || name == "--password") {
        args.push_back(name);
        args.push_back(a.substr(eq + 1));
        continue;
      }
    }
    args.push_back(a);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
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
      auto eq = v->rfind('=');
      int64_t st = 0;
      if (eq == std::string::npos || eq == 0 || (*v)[0] != '/' ||
          !readInt(v->substr(eq + 1), 400, 599, st))
        return fail(bad);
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
    } else {
      return fail("不认识的选项：" + a + "（--help 看用法）");
    }
  }
  return o;
}

}  // namespace kestrune::devcenter
