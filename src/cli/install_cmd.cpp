#include "cli/install_cmd.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "center/api.h"
#include "center/flags.h"
#include "center/state.h"
#include "install/creds.h"
#include "os/base/textfmt.h"

namespace kestrune {
namespace {

constexpr const char* kRebootLine =
    "\n\033[1;33m⏳ 需要重启一次 Windows，重启后再双击这个 bat 即可（装机码不会被消耗）。\033[0m\n";

// KESTRUNE_NAME for this process and its children.
void setDeviceNameEnv(const std::string& name) {
#ifdef _WIN32
  ::_putenv_s("KESTRUNE_NAME", name.c_str());
#else
  ::setenv("KESTRUNE_NAME", name.c_str(), 1);
#endif
}

}  // namespace

int exitCodeOf(const ChildStatus& st) {
  if (st) return 0;
  switch (st.error().kind) {
    case ChildError::Kind::Exited:
      return st.error().exitStatus;
    case ChildError::Kind::Signaled:
      return -1;
    default:
      return 0;
  }
}

int cmdInstall(Os& os, const std::string& code, std::ostream& out,
               const std::optional<std::string>& installer) {
  auto finish = [&](const ChildStatus& st) -> int {
    if (!st) {
      if (exitCodeOf(st) == 3) {
        fmt::print(out, "{}", kRebootLine);
        return 3;
      }
      fmt::print(out, "\033[1;31m安装失败：{}\033[0m\n", st.error().msg);
      return 1;
    }
    return 0;
  };

  if (!flagCreds.empty()) {
    fmt::print(out, "\n\033[1;36m==> 用已换好的凭据安装\033[0m\n");
    out.flush();
    auto st = runInstaller(os, flagCreds, installer);
    int rc = finish(st);
    if (rc == 0) fmt::print(out, "\n✅ 完成。回窗口刷新即可看到这台设备。\n");
    return rc;
  }

  // A closed terminal or a kill must not leave the credentials behind.
  removeCredsOnTermination();
  std::string c = trimSpace(code);
  if (c.empty()) {
    fmt::print(out, "装机码不能为空\n");
    return 2;
  }
  fmt::print(out, "\n\033[1;36m==> 1/3 用装机码向中心换取凭据\033[0m\n  中心：{}\n", CenterBase());
  out.flush();
  auto afterRedeem = [&](const RedeemResult&) {
    // The result names no account; a signed-in session does.
    std::string who = "（装机码所属账号）";
    if (auto s = loadSession(os)) {
      if (!s->Account.Name.empty())
        who = s->Account.Name;
      else if (!s->Account.Username.empty())
        who = s->Account.Username;
    }
    fmt::print(out, "  成功：这是账号 {} 的一台设备\n", who);
    if (!flagName.empty()) setDeviceNameEnv(flagName);
    fmt::print(out, "\n\033[1;36m==> 2/3 准备安装（需要管理员权限装 Docker / 拉镜像）\033[0m\n");
    out.flush();
  };
  auto red =
      redeemClaim(os, c, flagName, kCliRedeemTexts, afterRedeem, [&os] { return adminReady(os); });
  if (!red) {
    fmt::print(out, "\033[1;31m{}\033[0m\n", red.error().text);
    return red.error().stage == RedeemStage::EmptyCode ? 2 : 1;
  }
  out.flush();
  auto st = runInstaller(os, red->creds.path, installer);
  red->creds.cleanup();
  int rc = finish(st);
  if (rc == 0) {
    fmt::print(out, "\n\033[1;36m==> 3/3 完成\033[0m\n");
    fmt::print(out, "  这台机器已经作为节点接入了。窗口里刷新即可看到它。\n");
  }
  return rc;
}

int cmdUninstall(Os& os, std::ostream& out, const std::optional<std::string>& installer) {
  fmt::print(out, "\n==> 卸载本机节点（保留权重卷）\n");
  out.flush();
  auto st = runInstallerUninstall(os, installer);
  if (!st) {
    fmt::print(out, "\033[1;31m卸载失败：{}\033[0m\n", st.error().msg);
    return 1;
  }
  return 0;
}

}  // namespace kestrune
