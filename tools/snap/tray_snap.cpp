// kestrune-snap-tray: the tray's menu and the desktop notifications' texts as
// PNG files, offscreen, from the same code the window uses:
//
//   kestrune-snap-tray [--out DIR] [--scale N]
//
// Writes OUT/tray-menu.png (a signed-in account with this computer's node
// running) and OUT/notification-<event>.png for each kind of event.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window/shell/autostart.h"
#include "window/shell/desktop.h"
#include "window/shell/notices.h"
#include "window/ui/desktop.h"

using namespace kestrune;

// Fontconfig's caches live as long as the process (as in the window tests).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  std::string out = ".";
  float scale = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::strtof(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: kestrune-snap-tray [--out DIR] [--scale N]\n");
      return 2;
    }
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ui::initApplication();
  ui::setDesktopIdentity(kDesktopId, "kestrune");

  const int64_t now = 1'800'000'000;
  auto node = [&](const char* name, int64_t ago, const char* state) {
    Node n;
    n.NodeID = name;
    n.Name = name;
    n.State = state;
    n.LastHeartbeat = now - ago;
    return n;
  };
  TrayInput in;
  in.signedIn = true;
  in.nodeState = "running";
  in.nodesLoaded = true;
  in.nodes = {node("gpu-box", 20, "online"), node("rig-2", 8, "online"),
              node("rig-3", 3600, "online")};
  in.hostname = "gpu-box";
  in.nowUnix = now;
  in.autostart = true;
  bool ok = ui::saveTrayMenuPng(trayViewOf(in), scale, out + "/tray-menu.png");

  Node failed = node("rig-2", 8, "failed");
  failed.StateDetail = NodeDetail{};
  failed.StateDetail->Error = "显存不够放下这个档位";
  RunView installFailed;
  installFailed.done = true;
  installFailed.reason = "Docker 没装上：apt 源连不上（检查网络或代理后重试）";
  RunView installed;
  installed.done = installed.ok = true;
  struct Shot {
    const char* name;
    Notice n;
  } shots[] = {
      {"offline", {"节点离线", "「rig-3」已经 6 分钟没有心跳了。"}},
      {"back", {"节点恢复在线", "「rig-3」又上线了。"}},
      {"failed", {"节点出故障了", ""}},
      {"install-failed", runEndedNotice(installFailed)},
      {"install-done", runEndedNotice(installed)},
  };
  // The device texts as the tracker words them.
  NoticeTracker t;
  Observation o;
  o.signedIn = true;
  o.nowUnix = now;
  o.nodesAtUnix = now;
  o.nodes = std::vector<Node>{node("rig-2", 8, "online"), node("rig-3", 5, "online")};
  t.observe(o);
  o.nowUnix = o.nodesAtUnix = now + 6 * 60 + 30;
  o.nodes = std::vector<Node>{failed, node("rig-3", 5, "online")};  // rig-3 has been silent since
  for (const Notice& n : t.observe(o)) {
    if (n.summary == "节点离线") shots[0].n = n;
    if (n.summary == "节点出故障了") shots[2].n = n;
  }
  for (const Shot& s : shots) {
    ok =
        ui::saveNoticePng(s.n.summary, s.n.body, scale, out + "/notification-" + s.name + ".png") &&
        ok;
  }
  return ok ? 0 : 1;
}
