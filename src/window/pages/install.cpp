// The install page.
#include "window/pages/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "agent/pack.h"
#include "center/api.h"
#include "install/creds.h"
#include "install/data_dir.h"
#include "os/base/textfmt.h"
#include "window/kit/code_block.h"
#include "window/kit/local_node.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

namespace {

// Runs the install page: asks the center for claim codes, exports them as a pack, starts install
// and uninstall runs, and draws their progress and result. Clicks are read in handleClicks, and
// the slow work goes to ctx_.go tasks, which write their results under ctx_.lock() and then
// request a frame. layout takes a snapshot of the run and lets column choose between the checkup,
// install and batch cards and the outcome and log cards. The layout methods read the shared fields
// without locking, so they need the lock held by their caller, while the action methods take it
// themselves and must be called without it.
constexpr size_t kMaxDiskButtons = 8;

// The content of the card over an ended run. The pointers are not owned, so they must refer to
// literals or the static advice table; reason is a string because it is built from the run's own
// text.
struct Outcome {
  const char* pill;
  Color pillCol, pillFill;
  std::string reason;
  Color reasonCol;
  const char* heading;
  std::vector<const char*> steps;
};

// An empty reason is replaced by a sentence saying so, which keeps the card from showing a bare
// pill. The first step depends on the platform, as getting administrator rights differs there.
Outcome failOutcome(const std::string& reason) {
  return {"安装失败",
          colRed,
          colRedSoft,
          reason.empty() ? "安装没有完成，但没有拿到具体原因" : reason,
          colText,
          "接下来怎么做：",
          {adminAdviceFor(thisAdminPlatform()).failStep,
           "② 如果提示虚拟化：重启进 BIOS 打开 VT-x/AMD-V（云主机需开嵌套虚拟化）",
           "③ 仍然失败：把下面日志区最后 10 行截图发给技术支持"}};
}

// As failOutcome, with the platform's uninstall step and without the virtualization advice, which
// concerns installing.
Outcome uninstallFailOutcome(const std::string& reason) {
  return {"卸载失败",
          colRed,
          colRedSoft,
          reason.empty() ? "卸载没有完成，但没有拿到具体原因" : reason,
          colText,
          "接下来怎么做：",
          {adminAdviceFor(thisAdminPlatform()).uninstallFailStep,
           "② 仍然失败：把下面日志区最后 10 行截图发给技术支持"}};
}

// For a run that ended with ok set but needs a restart to go on, hence amber and not red. column
// reaches it after ruling out failure.
Outcome rebootOutcome(const std::string& why) {
  return {"需要重启一次",
          colAmber,
          colAmberSoft,
          why,
          colText,
          "接下来：",
          {"① 重启这台电脑（Windows 的系统限制，不是软件的问题）",
           "② 重启后重新打开客户端，再点一次「开始安装」",
           "③ 已经做过的步骤会跳过，不会从头上传/下载", "④ 装机码没有被消耗，不需要重新生成"}};
}

// For a run that succeeded in setting up the environment while no model can run. why is the run's
// envOnly text and completes the sentence begun here.
Outcome envOnlyOutcome(const std::string& why) {
  return {"环境就绪",
          colAmber,
          colAmberSoft,
          "但跑不了模型：" + why,
          colAmber,
          "这意味着：",
          {"① 环境这部分是真的装好了：Docker、引擎镜像、后台注册、待机监听都已完成",
           "② 现在它在后台待命，但接不到推理任务 —— 因为没有能跑动的模型档位",
           "③ 后台管理页会显示它「已接入 / 无模型」，不会被当成故障"}};
}

// Draws the pill with its reason, the heading with its steps and, if extra holds a widget, that
// widget below them. An empty extra adds neither the widget nor the gap.
Dims outcomeCard(Gtx& gtx, const Outcome& o, const Widget& extra) {
  return card(gtx, [&](Gtx& g) {
    std::vector<ui::FlexChild> col{
        Rigid([&](Gtx& g1) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g1, {Rigid([&](Gtx& g2) { return pill(g2, o.pill, o.pillCol, o.pillFill); }), gap(10),
                   Flexed(1, [&](Gtx& g2) { return txt(g2, 14, o.reasonCol, o.reason); })});
        }),
        gap(10), Rigid([&](Gtx& g1) {
          std::vector<ui::FlexChild> lines{
              Rigid([&](Gtx& g2) { return txt(g2, 12, colTextSub, o.heading); }), gap(4)};
          for (const char* s : o.steps) {
            // s is captured by value, since the loop variable changes before the lines are laid
            // out.
            lines.push_back(Rigid([s](Gtx& g2) { return txt(g2, 12, colText, s); }));
          }
          return Flex{Axis::Vertical}.layout(g1, lines);
        })};
    if (extra) {
      col.push_back(gap(12));
      col.push_back(Rigid(extra));
    }
    return Flex{Axis::Vertical}.layout(g, col);
  });
}

// One line of the requirements dialog. The amounts are display text and are not compared with the
// machine here.
struct Tier {
  const char* name;
  const char* vram;
  const char* ram;
  bool highlighted;
};
// The free disk a model needs, as the checkup's disk item counts it.
constexpr const char* kModelDiskText = "90 GB";

// Static, so the dialog's row widgets can hold references to the entries.
const Tier kTiers[] = {
    {"Coder（写代码，门槛最低）", "10 GB", "30 GB", true},
    {"Q2_0 / IQ2_XS（日常对话，推荐）", "12 GB", "45 GB", false},
    {"IQ3_S（最高质量）", "12 GB", "60 GB", false},
};

Dims modelReqRow(Gtx& gtx, const Tier& t) {
  return Inset{4, 4, 0, 0}.layout(gtx, [&](Gtx& g) {
    return panel(
        g,
        [&](Gtx& g1) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g1, {Flexed(1, [&](Gtx& g2) { return txtW(g2, 500, 12, colText, t.name, kSingle); }),
                   Rigid([&](Gtx& g2) {
                     return txt(g2, 11, colTextSub,
                                std::string("显存 ") + t.vram + " ｜ 内存 " + t.ram + " ｜ 磁盘 " +
                                    kModelDiskText,
                                kSingle);
                   })});
        },
        8, 12, t.highlighted ? colAccentSoft : colCard, colBorder);
  });
}

// A fixed-width box around a child (the editors' boxes).
Dims atMost(Gtx& gtx, float wDp, const Widget& w) {
  // Works on a copy so the caller's constraints stay as they are. Setting the minimum to the
  // maximum keeps an empty editor as wide as a full one, and the min lets the box shrink where
  // less than wDp is available.
  Gtx g = gtx;
  g.cs.max.w = std::min(g.cs.max.w, g.dp(wDp));
  g.cs.min.w = g.cs.max.w;
  return w(g);
}

// Children left to right, each at its own size, wrapping onto a new line
// (`lineGapDp` below the last) when the next one does not fit the width.
Dims flowRow(Gtx& gtx, const std::vector<ui::FlexChild>& kids, float lineGapDp) {
  // x and y are where the next child goes, lineH is the tallest child on the current line and w
  // the widest line so far. With a width of 300 and children of 120, 8, 120, 8 and 120, x reaches
  // 256; the last would end at 376, so it starts a new line.
  const int maxW = gtx.cs.max.w;
  const int lineGap = gtx.dp(lineGapDp);
  int x = 0, y = 0, lineH = 0, w = 0;
  for (const ui::FlexChild& k : kids) {
    Gtx g = gtx;
    g.cs = ui::Constraints::loose({maxW, gtx.cs.max.h});
    // The child is recorded first and placed afterwards, because its size decides whether it still
    // belongs on this line.
    auto m = gtx.ops->record();
    Dims d = k.w(g);
    ui::Call c = m.stop();
    // x > 0 lets a child wider than the whole line stay at its start; without it an empty line
    // would be added before that child.
    if (x > 0 && x + d.size.w > maxW) {
      x = 0;
      y += lineH + lineGap;
      lineH = 0;
    }
    ui::Offset(gtx, {x, y}, c);
    x += d.size.w;
    w = std::max(w, x);
    lineH = std::max(lineH, d.size.h);
  }
  // y is the top of the last line, so its height is added here. No children give a size of zero
  // before the constraints apply.
  return {gtx.cs.constrain({w, y + lineH}), 0};
}

// How the progress card reads for the run's kind and where it stands.
struct RunFace {
  std::string title;
  const char* pill;
  Color pillCol, pillFill, bar;
  std::string status;
  bool full;  // progress shown as 100 %
  bool hero;  // the check mark over the card
};

// Picks the texts and colours of the progress card. The order of the tests matters: an unfinished
// run comes first, then failure whatever the kind, then a finished uninstall, and the restart and
// environment cases are left for a successful install.
RunFace runFace(const LaunchView& snap, RunKind kind, const std::string& stage, bool rebootPending,
                bool envOnly) {
  const bool uninstall = kind == RunKind::Uninstall;
  if (!snap.done) {
    return {snap.title, "进行中…",        colAmber, colAmberSoft,
            colAccent,  "当前：" + stage, false,    false};
  }
  if (!snap.ok) {
    // full is false, so the bar and the percentage stay at the point the run had reached.
    return {uninstall ? "节点卸载没有完成" : "节点安装没有完成",
            "失败",
            colRed,
            colRedSoft,
            colRed,
            "已停止 —— 详情见下方日志",
            false,
            false};
  }
  if (uninstall)
    return {"节点已卸载", "完成", colGreen, colGreenSoft, colGreen, "已完成", true, true};
  // Nothing is installed yet: the run pauses for the restart.
  if (rebootPending) {
    // The run reports ok here, yet full and hero are false: the bar stays where the run paused and
    // no check mark claims a finished install.
    return {"节点安装暂停，等重启后继续",
            "待重启",
            colAmber,
            colAmberSoft,
            colAmber,
            "已暂停 —— 重启这台电脑后，再点一次「开始安装」",
            false,
            false};
  }
  // An environment without a model still counts as 100 %, but the check mark is held back because
  // the outcome card above qualifies the success.
  return {envOnly ? "节点环境已就绪" : "节点安装完成",
          "完成",
          colGreen,
          colGreenSoft,
          colGreen,
          "已完成",
          true,
          !envOnly};
}

Dims drawCheckCircle(Gtx& gtx, double eased) {
  int s = gtx.dp(56);
  // The radius leaves room for the stroke. At one pixel per dp, s is 56 and r is 25; half of the 4
  // px line brings the outer edge to 27, inside the half-width of 28.
  int r = s / 2 - gtx.dp(3);
  float w = static_cast<float>(gtx.dp(4));
  CheckStrokes st = checkCircleStrokes(s, r, eased);
  // A line needs two points, so a ring or tick that has not begun is left out.
  if (st.ring.size() >= 2) gtx.ops->polyline(std::move(st.ring), w, colGreen);
  if (st.tick.size() >= 2) gtx.ops->polyline(std::move(st.tick), w, colGreen);
  return {gtx.cs.constrain({s, s}), 0};
}

}  // namespace

// Uses the largest unit that divides the time exactly, down to hours, and otherwise whole minutes.
// 86400 gives "1 天", 90000 gives "25 小时", 5430 gives "90 分钟" and 59 gives "59 秒". Zero or less
// gives an empty string, which callers take as no lifetime to show.
std::string claimLifetime(int64_t ttl) {
  // Rounded down: a code never reads as living longer than it does.
  if (ttl <= 0) return {};
  if (ttl % 86400 == 0) return fmt::format("{} 天", ttl / 86400);
  if (ttl % 3600 == 0) return fmt::format("{} 小时", ttl / 3600);
  if (ttl >= 60) return fmt::format("{} 分钟", ttl / 60);
  return fmt::format("{} 秒", ttl);
}

// Without a known lifetime the pill keeps just the one-code-one-machine part.
std::string claimPillText(int64_t ttl) {
  std::string life = claimLifetime(ttl);
  return life.empty() ? "一码一机" : life + "内有效 · 一码一机";
}

// The tables are static locals, so the returned reference and the text pointers that Outcome takes
// from it stay valid after the call.
const AdminAdvice& adminAdviceFor(AdminPlatform p) {
  static const AdminAdvice windows{
      "① 右键客户端 →「以管理员身份运行」，再点一次「开始安装」",
      "① 右键客户端 →「以管理员身份运行」，再点一次「卸载本机节点」",
      "安装程序没有产生任何输出 —— 通常是管理员授权被拒绝。\n请右键客户端 →「以管理员身份运行」，"
      "再点一次「开始安装」。",
      "卸载程序没有产生任何输出 —— 通常是管理员授权被拒绝。\n请右键客户端 →「以管理员身份运行」，"
      "再点一次「卸载本机节点」。"};
  static const AdminAdvice macos{
      "① 再点一次「开始安装」，在系统弹出的授权框里输入这台 Mac 的登录密码",
      "① 再点一次「卸载本机节点」，在系统弹出的授权框里输入这台 Mac 的登录密码",
      "安装程序没有产生任何输出 —— "
      "通常是系统授权框被取消，或密码没有通过。\n请再点一次「开始安装」，"
      "在授权框里输入这台 Mac 的登录密码。",
      "卸载程序没有产生任何输出 —— 通常是系统授权框被取消，或密码没有通过。\n请再点一次"
      "「卸载本机节点」，在授权框里输入这台 Mac 的登录密码。"};
  static const AdminAdvice linux{
      "① 再点一次「开始安装」，在系统授权框（pkexec）里输入你的登录密码；不弹框就在终端运行 "
      "./kestrune install 装机码（会用 sudo 要密码）",
      "① 再点一次「卸载本机节点」，在系统授权框（pkexec）里输入你的登录密码；不弹框就在终端运行 "
      "./kestrune uninstall（会用 sudo 要密码）",
      "安装程序没有产生任何输出 —— "
      "通常是系统授权框被取消，或密码没有通过。\n请再点一次「开始安装」，"
      "在授权框（pkexec）里输入你的登录密码；不弹框就在终端运行 ./kestrune install 装机码"
      "（会用 sudo 要密码）。",
      "卸载程序没有产生任何输出 —— 通常是系统授权框被取消，或密码没有通过。\n请再点一次"
      "「卸载本机节点」，在授权框（pkexec）里输入你的登录密码；不弹框就在终端运行 "
      "./kestrune uninstall（会用 sudo 要密码）。"};
  switch (p) {
    case AdminPlatform::Windows:
      return windows;
    case AdminPlatform::MacOS:
      return macos;
    case AdminPlatform::Linux:
      // Linux leaves the switch for the return below, which also serves as the answer for a value
      // outside the enumerators.
      break;
  }
  return linux;
}

// Decided at compile time. A platform that is neither Windows nor Apple is given the Linux advice.
AdminPlatform thisAdminPlatform() {
#if defined(_WIN32)
  return AdminPlatform::Windows;
#elif defined(__APPLE__)
  return AdminPlatform::MacOS;
#else
  return AdminPlatform::Linux;
#endif
}

// Builds the command as separate arguments, so a space in the folder name needs no quoting here. A
// relative folder named "-x" becomes a full path ending in "-x".
std::vector<std::string> openFolderArgv(const std::string& folder) {
  // Absolute, so that the folder can never read as an option of the program.
  std::error_code ec;
  std::string dir = std::filesystem::absolute(folder, ec).string();
  // If the absolute path cannot be formed, the folder is passed on as it was given.
  if (ec) dir = folder;
#if defined(_WIN32)
  return {"explorer.exe", dir};
#elif defined(__APPLE__)
  return {"open", dir};
#else
  return {"xdg-open", dir};
#endif
}

CheckStrokes checkCircleStrokes(int s, int r, double eased) {
  CheckStrokes out;
  const float c = static_cast<float>(s) / 2;
  const float R = static_cast<float>(r);
  double a = std::min(1.0, eased / 0.6);
  if (a > 0) {
    // More segments as the arc grows. Eased 0.3 gives a = 0.5 and n = 25, so 26 points over 180
    // degrees; the full ring has 49 segments. The + 1 keeps n at 1 or more, which the division
    // below relies on.
    int n = static_cast<int>(std::floor(48 * a)) + 1;
    for (int i = 0; i <= n; ++i) {
      // -90 degrees is the top of the circle, and since y grows downwards the sweep runs
      // clockwise.
      double th = (-90.0 + i * (360.0 * a) / n) * std::numbers::pi / 180.0;
      out.ring.push_back(
          {c + R * static_cast<float>(std::cos(th)), c + R * static_cast<float>(std::sin(th))});
    }
  }
  // b is the tick's own progress from 0 to 1: eased 0.7 gives about 0.25 and eased 0.9 about 0.75.
  double b = std::max(0.0, (eased - 0.6) / 0.4);
  // Takes coordinates in units of the radius from the centre, so the tick scales with the ring.
  auto at = [&](float x, float y) { return ui::PointF{c + R * x, c + R * y}; };
  ui::PointF p0 = at(-0.45f, 0.02f), p1 = at(-0.08f, 0.38f), p2 = at(0.5f, -0.32f);
  auto lerp = [](ui::PointF p, ui::PointF q, double t) {
    return ui::PointF{p.x + static_cast<float>(t) * (q.x - p.x),
                      p.y + static_cast<float>(t) * (q.y - p.y)};
  };
  // The first half of b draws the short stroke from p0 to p1, the second half the long one from p1
  // to p2. At b = 0.25 the short stroke is half drawn; at 0.75 it is complete and the long one is
  // half drawn.
  if (b > 0 && b < 0.5) {
    out.tick = {p0, lerp(p0, p1, 2 * b)};
  } else if (b >= 0.5) {
    out.tick = {p0, p1, lerp(p1, p2, 2 * b - 1)};
  }
  return out;
}

// The batch count starts at 10, so the batch button works without typing. The log list sticks to
// its end so that new output stays in view.
InstallPage::InstallPage(PageContext& ctx) : Page(ctx), checkupCard(ctx) {
  claimCode.setSingleLine(true);
  deviceName.setSingleLine(true);
  batchCount.setSingleLine(true);
  batchCount.setText("10");
  logList.stickToEnd = true;
}

// Takes the lock itself, and the mutex is not recursive, so it must not be called with the lock
// held.
void InstallPage::setClaimErr(const std::string& s) {
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    claimErr = s;
  }
  ctx_.requestFrame();
}

// --- actions ---------------------------------------------------------------------

void InstallPage::genClaim() {
  // Requests one claim code for the signed-in account and puts it into the code field. The token
  // is copied under the lock because the task uses it later without holding the lock.
  std::string token;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    token = ctx_.token();
    if (token.empty()) {
      // Codes are issued to an account; installing with one needs none.
      claimErr = "生成装机码要先登录账号；手里已有装机码的话，直接填进去点「开始安装」即可";
      ctx_.requestFrame();
      return;
    }
    // Set before the task is queued, so that handleClicks turns away further clicks until the task
    // clears it again.
    claimBusy = true;
    claimErr.clear();
  }
  ctx_.requestFrame();
  ctx_.go([this, token] {
    Client c = ctx_.centerClient();
    c.Token = token;
    // The request runs outside the lock; holding it here would stop the page from being drawn
    // until the center answers.
    auto r = c.Claim(1);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      claimBusy = false;
      if (!r) {
        claimErr = r.error().msg;
      } else if (!r->Codes.empty()) {
        claimIssued = r->Codes.front();
        claimTTL = r->TTL;
        std::string code = claimIssued;
        // The editor belongs to the GUI thread and this is a background task, so the text is set
        // through onGui with its own copy of the code.
        ctx_.onGui([this, code] { claimCode.setText(code); });
      }
    }
    ctx_.requestFrame();
  });
}

void InstallPage::genBatch() {
  // How many: digits only; out of range is held to 1..50 and shown so.
  std::string text = trimSpace(batchCount.text());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up, so "12x" is refused. An overflow still counts as a number,
  // because from_chars moves end past the digits in that case too.
  bool number =
      !text.empty() && ec != std::errc::invalid_argument && end == text.data() + text.size();
  // from_chars leaves n at 0 when the value does not fit. Without this line a number of twenty
  // digits would be held to 1 instead of the maximum.
  if (ec == std::errc::result_out_of_range) n = kBatchMaxCodes;
  std::string token;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    if (!number) {
      batchErr = fmt::format("一次生成几个：填 1–{} 之间的整数", kBatchMaxCodes);
      ctx_.requestFrame();
      return;
    }
    token = ctx_.token();
    if (token.empty()) {
      batchErr = "生成装机码要先登录账号";
      ctx_.requestFrame();
      return;
    }
    batchBusy = true;
    batchErr.clear();
  }
  // An entry of 0 becomes 1 and one above the limit becomes the limit. The field is rewritten so
  // that the number shown is the number requested.
  n = std::clamp<int64_t>(n, 1, kBatchMaxCodes);
  batchCount.setText(std::to_string(n));
  ctx_.requestFrame();
  ctx_.go([this, token, n] {
    Client c = ctx_.centerClient();
    c.Token = token;
    auto r = c.Claim(n);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      batchBusy = false;
      // On an error or an empty answer, the previous batch and its pack are left as they were.
      if (!r) {
        batchErr = r.error().msg;
      } else if (r->Codes.empty()) {
        batchErr = "中心没有发回装机码，请稍后再试";
      } else {
        // A new batch: the pack of the old one no longer matches the list.
        batchCodes = r->Codes;
        batchTTL = r->TTL;
        packPath.clear();
        packDir.clear();
        // A short delivery keeps the codes that came and reports the difference, for example 10
        // requested and 7 received.
        if (batchCodes.size() < static_cast<size_t>(n)) {
          batchErr = fmt::format("要了 {} 个，中心只发回 {} 个", n, batchCodes.size());
        }
      }
    }
    ctx_.requestFrame();
  });
}

// Exports the codes on show as a pack. The busy flag is tested and set under one hold of the lock,
// so a second click cannot start another export; handleClicks therefore calls this without a check
// of its own.
void InstallPage::exportBatch() {
  PackRequest req;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    if (packBusy || batchCodes.empty()) return;
    packBusy = true;
    batchErr.clear();
    // The request gets its own copy of the codes, so the task can read them without the lock while
    // the page's list changes.
    req.codes = batchCodes;
    req.ttl = batchTTL;
  }
  ctx_.requestFrame();
  // packOs, when set, takes the place of the system's Os. The task keeps a reference, so the
  // chosen object must outlive it.
  Os& os = packOs ? *packOs : ctx_.system();
  ctx_.go([this, &os, req = std::move(req)] {
    auto r = exportPack(req, os);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      packBusy = false;
      if (!r) {
        batchErr = r.error().msg;
      } else {
        packPath = r->path;
        packDir = r->dir;
      }
    }
    ctx_.requestFrame();
  });
}

// Opens the folder of the last export in the platform's file manager. Before an export, or after a
// new batch has cleared packDir, there is nothing to open and the call returns.
void InstallPage::openPackFolder() {
  std::string dir;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    dir = packDir;
  }
  if (dir.empty()) return;
  Os& os = packOs ? *packOs : ctx_.system();
  ctx_.go([this, &os, dir] {
    SpawnSpec launch;
    launch.argv = openFolderArgv(dir);
    // The output of the opener is of no use to the page and is discarded.
    launch.out = Stream::null();
    launch.err = Stream::null();
    // The file manager outlives the opener: the run ends when it exits.
    launch.ownGroup = false;
    launch.waitForOutputEnd = false;
    SpawnResult r = os.spawn(launch);
    std::string err;
    if (!r.started) {
      err = "打不开文件夹（" + launch.argv[0] + "）：" + r.startError + "。装机包在 " + dir;
    } else if (!r.ok()) {
      err = "文件管理器没有打开（" + launch.argv[0] + " 出错）。装机包在 " + dir;
    }
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      // err is empty when the opener succeeded, so this assignment also removes an earlier message
      // from the batch card.
      batchErr = err;
    }
    ctx_.requestFrame();
  });
}

// Collects the options for an install from the fields and the program's options, then hands them
// to startRun. An empty code stops it before the page is switched or a run is begun.
void InstallPage::startInstall() {
  std::string code = trimSpace(claimCode.text());
  if (code.empty()) {
    setClaimErr(kWindowRedeemTexts.emptyCode);
    return;
  }
  ctx_.open(PageId::Install);
  ctx_.requestFrame();
  const Options& opts = ctx_.opts();
  RunOptions o;
  o.kind = RunKind::Install;
  o.center = opts.center;
  o.code = code;
  o.deviceName = trimSpace(deviceName.text());
  o.model = opts.model;
  o.context = opts.context;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    // A blank device name falls back to the machine's host name. Both this and the disk choice are
    // read under the lock, unlike the editors, which belong to the GUI thread.
    if (o.deviceName.empty()) o.deviceName = ctx_.machine().hostname;
    o.dataDrive = diskChoice;
  }
  // Derived from the drive just copied, so dataDrive and dataDir refer to the same choice.
  o.dataDir = dataDirFor(o.dataDrive);
  startRun(std::move(o));
}

// An uninstall needs no claim code, device name or disk, so those options keep their defaults.
void InstallPage::startUninstall() {
  RunOptions o;
  o.kind = RunKind::Uninstall;
  o.center = ctx_.opts().center;
  startRun(std::move(o));
}

// Shared by install and uninstall. runPending covers the time between the click and the report
// from startInstallRun; a second call during that time returns without doing anything.
void InstallPage::startRun(RunOptions o) {
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    if (runPending) return;
    runPending = true;
    claimErr.clear();
  }
  // The lock is released before this call, because the callback takes the same mutex and would
  // deadlock if it ran while this thread still held it.
  bool started =
      ctx_.startInstallRun(std::move(o), [this](const WorkflowSnapshot& snap, bool adopted) {
        std::lock_guard<std::mutex> l(ctx_.lock());
        runPending = false;
        // A message appears when the run did not start and none was adopted in its place;
        // otherwise the run's own cards tell the user.
        if (snap.outcome == RunOutcome::NotStarted && !adopted) claimErr = snap.notStarted;
      });
  // When the start is refused, the flag is cleared here; left set, it would block both run
  // buttons.
  if (!started) {
    std::lock_guard<std::mutex> l(ctx_.lock());
    runPending = false;
  }
  ctx_.requestFrame();
}

// --- clicks ----------------------------------------------------------------------

void InstallPage::handleClicks() {
  // Reads the page's buttons once per pass. State is copied in short locked blocks that end before
  // an action is called, since genClaim, startRun and the others lock the same mutex themselves.
  bool overlayOpen;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    overlayOpen = showModelReq;
  }
  if (overlayOpen) {
    // The dialog is modal: what lies under it takes no clicks.
    if (modelReqClose.clicked() || scrim.clicked()) {
      std::lock_guard<std::mutex> l(ctx_.lock());
      showModelReq = false;
    }
    return;
  }
  checkupCard.handleClicks();
  // The disk first: an install started in the same frame uses the new choice.
  std::string disk = diskBtns.takeClicked();
  if (!disk.empty()) {
    std::lock_guard<std::mutex> l(ctx_.lock());
    diskChoice = disk;
  }
  // Idle means that no run is going and none is about to start; running alone would miss the gap
  // after a click that runPending covers.
  bool idle = !ctx_.installRun().run.running;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    idle = idle && !runPending;
  }
  if (genBtn.clicked()) {
    bool busy;
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      busy = claimBusy;
    }
    // claimBusy is checked here because genClaim does not check it; the batch button below is
    // handled in the same way.
    if (!busy) genClaim();
  }
  if (batchGenBtn.clicked()) {
    bool busy;
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      busy = batchBusy;
    }
    if (!busy) genBatch();
  }
  if (exportBtn.clicked()) exportBatch();
  if (openDirBtn.clicked()) openPackFolder();
  if (batchCopyBtn.clicked()) {
    std::string all;
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      // The copied text ends each code with a newline, including the last, while the block on the
      // page joins them without a final one.
      for (const std::string& c : batchCodes) all += c + "\n";
      batchCopiedAt = ctx_.anim().now();
    }
    copyForCodeBlock(ctx_, all);
  }
  // clicked() stands before idle, so it is called on each pass that gets here, whether or not a
  // run is going.
  if (installBtn.clicked() && idle) startInstall();
  if (uninstallBtn.clicked() && idle) startUninstall();
  bool copy = copyBtn.clicked();
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    if (modelReqBtn.clicked()) showModelReq = true;
    if (logToggle.clicked()) logCollapsed = !logCollapsed;
    if (dismissBtn.clicked()) {
      // Back to the faces; the next run animates and folds its log anew.
      dismissedRun = ctx_.installRun().id;
      wasDone = logExpandInit = logCollapsed = false;
    }
    if (copy) copiedAt = ctx_.anim().now();
  }
  // Done after the locked block; copy was read beforehand so that both places act on the same
  // click.
  if (copy) copyForCodeBlock(ctx_, kBatchCommand);
}

// --- layout ----------------------------------------------------------------------

WorkflowSnapshot InstallPage::shownRun() const {
  // Returns a copy of the current run in which a dismissed run looks as if it had not ended. With
  // done cleared and nothing running, column goes back to the checkup, install and batch cards;
  // the run kept by the context is not changed.
  WorkflowSnapshot snap = ctx_.installRun();
  if (snap.run.done && dismissedRun == snap.id) {
    snap.run.done = snap.run.ok = false;
    snap.run.lines.clear();
  }
  return snap;
}

Dims InstallPage::layout(Gtx& gtx) {
  WorkflowSnapshot snap = shownRun();
  const LaunchView& run = snap.run;
  // True on the first frame of a run. The page goes to the top, where the progress card is, and
  // stops following its end.
  if (run.running && !wasRunning) {
    pageList.stickToEnd = false;
    pageList.scrollToTop();
  }
  wasRunning = run.running;
  const checkupState& ck = ctx_.checkup();
  // Comparing with the last finish time handled makes this fire once per finished checkup. It
  // waits while a run is going, because the checkup card is not drawn then.
  if (!run.running && ck.finishAt > checkupScrollAt) {
    checkupScrollAt = ck.finishAt;
    revealCheckup = true;  // once the card is laid out with its verdict
  }
  // A one-time request: the flag is cleared here so that the user can scroll away again
  // afterwards.
  if (scrollToEnd) {
    scrollToEnd = false;
    pageList.stickToEnd = true;
    pageList.scrollToEnd();
  }
  diskBtns.sweep();
  // Reset before the list is laid out and set again by column if the checkup card is drawn, so a
  // value above 0 below means it was part of this layout.
  checkupBottom = 0;
  Dims d = ui::List(gtx, pageList, 1, [this, &snap](Gtx& g, int) { return column(g, snap); });
  if (revealCheckup && checkupBottom > 0) {
    // The finished card ends at the view's bottom (or starts at the top when
    // it fits), so the verdict and estimate are in view, not scrolled past;
    // the next frame (the checkup's ticker still runs) shows it.
    revealCheckup = false;
    // Sticking to the end is switched off so that it does not compete with the position set next.
    pageList.stickToEnd = false;
    // A card ending at 900 in a view of 600 gives position 300; one ending at 400 gives 0.
    // viewHeight is read after the list was laid out, so it fits this frame.
    pageList.pos = std::max(0, checkupBottom - pageList.viewHeight);
  }
  return d;
}

// Chooses what the page shows. An ended run gets an outcome card if there is something to explain,
// followed by the log card; a running one gets the log card alone; with neither, the three
// starting cards appear.
Dims InstallPage::column(Gtx& gtx, const WorkflowSnapshot& snap) {
  std::vector<ui::FlexChild> kids;
  const LaunchView& run = snap.run;
  if (run.done) {
    const std::string& reboot = run.needReboot;
    const std::string& envOnly = run.envOnly;
    std::optional<Outcome> o;
    Widget extra;
    // Uninstall is handled first because the restart and environment texts concern installs. An
    // uninstall or install that succeeded without reservations leaves o empty and has no outcome
    // card.
    if (snap.kind == RunKind::Uninstall) {
      if (!run.ok) o = uninstallFailOutcome(run.reason);
    } else if (!run.ok) {
      o = failOutcome(run.reason);
    } else if (!reboot.empty()) {
      o = rebootOutcome(reboot);
    } else if (!envOnly.empty()) {
      o = envOnlyOutcome(envOnly);
      // Offers a way from the "no model" result to the requirements dialog; the click is read in
      // handleClicks.
      extra = [this](Gtx& g) {
        return Flex{Axis::Horizontal, Align::Middle}.layout(
            g, {Rigid([](Gtx& g1) { return txt(g1, 12, colText, "想让它真正接单：", kSingle); }),
                gap(8), Rigid([this](Gtx& g1) {
                  return modelReqBtn.layout(g1, ctx_.anim(), "查看模型配置要求",
                                            ButtonKind::Secondary);
                })});
      };
    }
    if (o) {
      // The outcome is announced when it appears (a live region).
      kids.push_back(Rigid([this, o, extra](Gtx& g) {
        return ui::Semantics(g,
                             {ui::Role::Alert, std::string(o->pill) + "：" + o->reason,
                              ui::state::kLive, -1, &wasDone},
                             [&](Gtx& g1) { return outcomeCard(g1, *o, extra); });
      }));
      kids.push_back(gap(14));
    }
  }
  if (!run.running && !run.done) {
    kids.push_back(Rigid([this](Gtx& g) {
      Dims d = checkupCard.layout(g);
      checkupBottom = d.size.h;  // first in the column
      return d;
    }));
    kids.push_back(gap(14));
    kids.push_back(Rigid([this](Gtx& g) { return installCard(g); }));
    kids.push_back(gap(14));
    kids.push_back(Rigid([this](Gtx& g) { return batchCard(g); }));
  } else {
    kids.push_back(gap(4));
    kids.push_back(Rigid([this, &snap](Gtx& g) { return logCard(g, snap); }));
  }
  return Flex{Axis::Vertical}.layout(gtx, kids);
}

Dims InstallPage::installCard(Gtx& gtx) {
  const std::string nodeState = ctx_.machine().nodeState;
  const Theme& th = ctx_.theme();
  // Builds one labelled editor row. The inner closure runs after fieldRow has returned, so label,
  // hint and after are held by value, while th and the editor are references to objects that live
  // on.
  auto fieldRow = [&](const char* label, ui::Editor& ed, const char* hint,
                      std::vector<ui::FlexChild> after) {
    return [&, label, hint, after = std::move(after)](Gtx& g) {
      std::vector<ui::FlexChild> row{
          Rigid([label](Gtx& g1) { return txt(g1, 12, colTextSub, label, kSingle); }), gap(10),
          Rigid([&](Gtx& g1) {
            return atMost(g1, 240, [&](Gtx& g2) {
              // The visible label is a separate text, so its wording is also given to the editor
              // as its accessible name.
              ed.setAccessibleName(label);
              return boxFor(g2, ed, [&](Gtx& g3) { return editorField(g3, th, ed, hint); });
            });
          })};
      row.insert(row.end(), after.begin(), after.end());
      return Flex{Axis::Horizontal, Align::Middle}.layout(g, row);
    };
  };
  std::vector<ui::FlexChild> nameAfter{gap(14),
                                       Rigid([&](Gtx& g) { return localPill(g, nodeState); })};
  std::vector<ui::FlexChild> codeAfter{gap(10), Rigid([this](Gtx& g) {
                                         return genBtn.layout(g, ctx_.anim(),
                                                              claimBusy ? "生成中…" : "生成装机码",
                                                              ButtonKind::Secondary);
                                       })};
  // The pill describes a code issued through this page; a code typed in by hand does not bring it
  // up, as its lifetime is not known here.
  if (!claimIssued.empty()) {
    codeAfter.push_back(gap(8));
    codeAfter.push_back(
        Rigid([this](Gtx& g) { return pill(g, claimPillText(claimTTL), colAmber, colAmberSoft); }));
  }
  auto buttons = [&](Gtx& g) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g, {Rigid([&](Gtx& g1) {
              // While the node is running, a disabled button takes the place of installBtn, whose
              // text tells the user to uninstall first.
              if (nodeState == "running") return disabledButton(g1, "已接入（先卸载才能重装）");
              return installBtn.layout(g1, ctx_.anim(), "开始安装", ButtonKind::Primary);
            }),
            gap(10), Rigid([this](Gtx& g1) {
              return uninstallBtn.layout(g1, ctx_.anim(), "卸载本机节点", ButtonKind::Secondary);
            }),
            Flexed(1,
                   [](Gtx& g1) {
                     return Dims{g1.cs.min, 0};
                   }),
            Rigid([](Gtx& g1) {
              return txt(g1, 10, colTextMuted, "会弹系统授权框，输一次密码即可", kSingle);
            })});
  };
  std::vector<ui::FlexChild> col{
      Rigid([](Gtx& g) {
        return sectionTitle(g, "装机（把本机接进来）",
                            "点一下：环境、镜像、常驻全交给它，装完宿主机上只多一个容器");
      }),
      flexDivider(),
      Rigid(fieldRow("设备名", deviceName, "这台机器叫什么", nameAfter)),
      gap(14),
      Rigid(fieldRow("装机码", claimCode, "KS-XXXX-XXXX", codeAfter)),
      Rigid([this](Gtx& g) { return diskPicker(g); }),
      gap(12),
      Rigid(buttons)};
  // The error panel joins the column when there is a message, so without one it takes no space.
  if (!claimErr.empty()) {
    col.push_back(Rigid([this](Gtx& g) {
      return Inset{12, 0, 0, 0}.layout(g, [this](Gtx& g1) {
        g1.cs.min.w = g1.cs.max.w;
        return panel(
            g1, [this](Gtx& g2) { return txt(g2, 11, colRed, claimErr); }, 8, 10, colRedSoft,
            colNone);
      });
    }));
  }
  return card(gtx, [&](Gtx& g) { return Flex{Axis::Vertical}.layout(g, col); });
}

// Draws the data disk choice. The disks are surveyed during the first layout and the result is
// kept for later frames; without a diskSurvey function the list is empty.
Dims InstallPage::diskPicker(Gtx& gtx) {
  if (!diskScanned) {
    // Set before the survey, so a survey that fails is not repeated on each frame.
    diskScanned = true;
    auto r = diskSurvey ? diskSurvey() : Result<std::vector<diskOpt>>(std::vector<diskOpt>{});
    if (r) {
      diskOpts = *r;
    } else {
      diskErr = r.error().msg;
    }
  }
  auto choice = [&](Gtx& g) -> Dims {
    if (!diskErr.empty()) {
      return txt(g, 12, colAmber, "磁盘枚举失败：" + diskErr + "（安装时自动选）");
    }
    // With fewer than two disks there is nothing to choose, so a sentence takes the place of the
    // buttons and names the disk if one was found.
    if (diskOpts.size() < 2) {
      std::string s = "只有一块盘，就装这里";
      if (diskOpts.size() == 1) s += "：" + diskOpts.front().Label;
      return txt(g, 12, colTextSub, s);
    }
    std::vector<ui::FlexChild> btns;
    // At most kMaxDiskButtons disks get a button; with ten disks the last two of the list are not
    // offered.
    size_t n = std::min(diskOpts.size(), kMaxDiskButtons);
    for (size_t i = 0; i < n; ++i) {
      const diskOpt& o = diskOpts[i];
      bool chosen = o.Drive == diskChoice;
      // o refers to an element of diskOpts, which does not change during the layout, while chosen
      // is a local of the loop body and must be copied.
      btns.push_back(Rigid([this, &o, chosen](Gtx& g1) {
        // The buttons are keyed by drive, so a click comes back from takeClicked as the drive,
        // ready to be stored in diskChoice.
        return diskBtns.at(o.Drive).layout(g1, ctx_.anim(), (chosen ? "✓ " : "") + o.Label,
                                           chosen ? ButtonKind::Primary : ButtonKind::Secondary,
                                           ButtonSize::Small);
      }));
      btns.push_back(gap(8));
    }
    return flowRow(g, btns, 6);
  };
  std::string hint;
  // The hint has three cases: several disks with none chosen, a chosen disk together with the
  // folder it leads to, and the rest, such as a single disk.
  if (diskOpts.size() >= 2 && diskChoice.empty()) {
    hint = "↑ 点一块盘选定装哪（不选 = 安装时自动挑剩余最大的）";
  } else if (!diskChoice.empty()) {
    hint = "已选 " + diskChoice + "：权重/引擎装到 " + dataDirFor(diskChoice);
  } else {
    hint = "模型权重/引擎装这块盘；多盘机器由你决定，不自动挑";
  }
  return Inset{14, 0, 0, 0}.layout(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([&](Gtx& g1) {
              return Flex{Axis::Horizontal, Align::Middle}.layout(
                  g1, {Rigid([](Gtx& g2) { return txt(g2, 12, colTextSub, "数据盘", kSingle); }),
                       gap(10), Flexed(1, choice)});
            }),
            gap(2), Rigid([&](Gtx& g1) { return txt(g1, 10, colTextMuted, hint); })});
  });
}

// Draws the batch command, the generator and, as they come into being, the codes, the exported
// pack and an error. The list of codes controls the export button, and packPath controls the line
// with the folder button.
Dims InstallPage::batchCard(Gtx& gtx) {
  ui::Time now = ctx_.anim().now();
  const Theme& th = ctx_.theme();
  std::vector<ui::FlexChild> col{
      Rigid([](Gtx& g) {
        return sectionTitle(g, "批量装机（网吧/机房）", "每台机器上跑一条命令，不用登录");
      }),
      flexDivider(),
      Rigid([](Gtx& g) {
        return Flex{Axis::Horizontal, Align::Middle}.layout(
            g, {Rigid([](Gtx& g1) {
              return txt(g1, 12, colTextSub, "拿一个装机码，在每台机器上执行：", kSingle);
            })});
      }),
      gap(8),
      Rigid([&](Gtx& g) { return codeBlock(g, copyBtn, kBatchCommand, copiedAt, now, 6); }),
      gap(12),
      Rigid([&](Gtx& g) {
        return Flex{Axis::Horizontal, Align::Middle}.layout(
            g, {Rigid([](Gtx& g1) { return txt(g1, 12, colTextSub, "一次生成", kSingle); }),
                gap(10), Rigid([&](Gtx& g1) {
                  return atMost(g1, 72, [&](Gtx& g2) {
                    batchCount.setAccessibleName("批量生成个数");
                    // The hint gives the same limit that genBatch holds the number to.
                    return boxFor(g2, batchCount, [&](Gtx& g3) {
                      return editorField(g3, th, batchCount, fmt::format("1–{}", kBatchMaxCodes));
                    });
                  });
                }),
                gap(6), Rigid([](Gtx& g1) { return txt(g1, 12, colTextSub, "个", kSingle); }),
                gap(10), Rigid([this](Gtx& g1) {
                  return batchGenBtn.layout(g1, ctx_.anim(),
                                            batchBusy ? "生成中…" : "批量生成装机码",
                                            ButtonKind::Secondary);
                })});
      })};
  std::string all;
  // The newline goes before each code but the first, so the block does not end in an empty line.
  for (size_t i = 0; i < batchCodes.size(); ++i) {
    all += (i ? "\n" : "") + batchCodes[i];
  }
  if (!batchCodes.empty()) {
    std::string head = fmt::format("已生成 {} 个装机码", batchCodes.size());
    std::string life = claimLifetime(batchTTL);
    if (!life.empty()) head += " · " + life + "内有效";
    head += " · 每个码只能装一台机器";
    col.push_back(gap(10));
    col.push_back(Rigid([head](Gtx& g) { return txt(g, 12, colText, head); }));
    col.push_back(gap(6));
    col.push_back(
        Rigid([&, all](Gtx& g) { return codeBlock(g, batchCopyBtn, all, batchCopiedAt, now, 6); }));
    col.push_back(gap(10));
    col.push_back(Rigid([this](Gtx& g) {
      return Flex{Axis::Horizontal, Align::Middle}.layout(
          g, {Rigid([this](Gtx& g1) {
                // The label alone changes during an export; the button can still be clicked, and
                // exportBatch ignores the click.
                return exportBtn.layout(g1, ctx_.anim(), packBusy ? "导出中…" : "导出批量装机包",
                                        ButtonKind::Primary);
              }),
              gap(10), Flexed(1, [](Gtx& g1) {
                return txt(g1, 10, colTextMuted,
                           "一个 zip：装机程序、每个码一个 .bat、说明；解压拷到 U 盘，"
                           "每台机器双击一个 .bat");
              })});
    }));
  }
  // Shows the full path of the pack, while the button opens packDir. A new batch clears both,
  // which removes this panel.
  if (!packPath.empty()) {
    col.push_back(gap(10));
    col.push_back(Rigid([this](Gtx& g) {
      g.cs.min.w = g.cs.max.w;
      return panel(
          g,
          [this](Gtx& g1) {
            return Flex{Axis::Horizontal, Align::Middle}.layout(
                g1,
                {Flexed(1,
                        [this](Gtx& g2) { return txt(g2, 12, colGreen, "已导出：" + packPath); }),
                 gap(10), Rigid([this](Gtx& g2) {
                   return openDirBtn.layout(g2, ctx_.anim(), "打开所在文件夹",
                                            ButtonKind::Secondary, ButtonSize::Small);
                 })});
          },
          8, 10, colGreenSoft, colNone);
    }));
  }
  col.push_back(gap(8));
  col.push_back(Rigid([](Gtx& g) {
    return txt(g, 10, colTextMuted,
               "注意：每个装机码只能用一次，批量时每台机器要先各拿一个码（窗口里可一次生成"
               "多个）。");
  }));
  // One message slot serves generating, exporting and opening the folder, so a later result
  // replaces an earlier one.
  if (!batchErr.empty()) {
    col.push_back(Rigid([this](Gtx& g) {
      return Inset{12, 0, 0, 0}.layout(g, [this](Gtx& g1) {
        g1.cs.min.w = g1.cs.max.w;
        return panel(
            g1, [this](Gtx& g2) { return txt(g2, 11, colRed, batchErr); }, 8, 10, colRedSoft,
            colNone);
      });
    }));
  }
  return card(gtx, [&](Gtx& g) { return Flex{Axis::Vertical}.layout(g, col); });
}

// Draws the progress card of a running or ended run, with its log. It also detects the moment a
// run ends, to start the check mark's animation and fold the log once.
Dims InstallPage::logCard(Gtx& gtx, const WorkflowSnapshot& whole) {
  const LaunchView& snap = whole.run;
  const RunKind kind = whole.kind;
  const bool envOnly = !snap.envOnly.empty();
  const bool reboot = kind == RunKind::Install && !snap.needReboot.empty();
  const RunFace face = runFace(snap, kind, whole.stageName, reboot, envOnly);
  // A face marked full shows 100 % whatever the last stage reported; the others show the progress
  // as reported.
  double progress = face.full ? 1.0 : whole.stageProgress;
  ui::Time now = ctx_.anim().now();
  // True on the first frame after a successful end. The time is kept for successHero, and frames
  // are requested for 1200 ms, the length of its animation.
  if (snap.done && snap.ok && !wasDone) {
    wasDone = true;
    doneAt = now;
    ctx_.anim().kick(std::chrono::milliseconds(1200));
  }
  if (!snap.done) wasDone = false;
  // The log folds by itself once per ended run; logExpandInit then leaves the state to the toggle
  // button. It is cleared while a run is unfinished, so the next end folds the log again.
  if (snap.done && !logExpandInit) {
    logCollapsed = true;
    logExpandInit = true;
  }
  if (!snap.done) logExpandInit = false;
  // The cast cuts off the fraction, so 0.999 reads 99% and 100% appears when progress reaches 1.
  std::string pct = fmt::format("{}%", static_cast<int>(progress * 100));

  std::vector<ui::FlexChild> col;
  if (face.hero) col.push_back(Rigid([this, kind](Gtx& g) { return successHero(g, kind); }));
  col.push_back(Rigid([&](Gtx& g) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g, {Rigid([&](Gtx& g1) { return txt(g1, 15, colText, face.title, kSingle); }), gap(10),
            Rigid([&](Gtx& g1) { return pill(g1, face.pill, face.pillCol, face.pillFill); }),
            Flexed(1,
                   [](Gtx& g1) {
                     return Dims{g1.cs.min, 0};
                   }),
            Rigid([&](Gtx& g1) { return txt(g1, 12, colTextSub, pct, kSingle); })});
  }));
  col.push_back(gap(8));
  col.push_back(Rigid([&](Gtx& g) { return progressBar(g, progress, face.bar, face.title); }));
  col.push_back(gap(6));
  col.push_back(Rigid([&](Gtx& g) {
    // The stage is announced as it moves on (a live region).
    return ui::Semantics(g, {ui::Role::Label, face.status, ui::state::kLive, -1, &wasRunning},
                         [&](Gtx& g1) { return txt(g1, 12, colTextSub, face.status, kSingle); });
  }));
  col.push_back(flexDivider());
  if (snap.done) {
    // Fold or unfold the log; leave the ended run for the page's faces.
    col.push_back(Rigid([this](Gtx& g) {
      return Flex{Axis::Horizontal, Align::Middle}.layout(
          g, {Rigid([this](Gtx& g1) {
                return logToggle.layout(g1, ctx_.anim(),
                                        logCollapsed ? "查看日志详情 ▸" : "收起日志 ▾",
                                        ButtonKind::Secondary);
              }),
              Flexed(1,
                     [](Gtx& g1) {
                       return Dims{g1.cs.min, 0};
                     }),
              Rigid([this](Gtx& g1) {
                return dismissBtn.layout(g1, ctx_.anim(), "返回装机页", ButtonKind::Primary);
              })});
    }));
    if (!logCollapsed) col.push_back(gap(10));
  }
  // A running log is shown even if logCollapsed is still set, as the button to unfold it appears
  // after the end.
  if (!snap.done || !logCollapsed) {
    col.push_back(Rigid([&](Gtx& g) { return logPanel(g, snap, kind); }));
  }
  return card(gtx, [&](Gtx& g) { return Flex{Axis::Vertical}.layout(g, col); });
}

// Shows the output lines, or a message when there are none worth showing. The height is fixed by
// setting minimum and maximum to the same value, so the card does not grow as lines arrive.
Dims InstallPage::logPanel(Gtx& gtx, const LaunchView& snap, RunKind kind) {
  Gtx g = gtx;
  int h = g.dp(320);
  g.cs.min = {g.cs.max.w, h};
  g.cs.max.h = h;
  return panel(
      g,
      [&](Gtx& g1) {
        g1.cs.min.w = g1.cs.max.w;
        // Only blank lines is no output at all: the advice then applies.
        bool blank = std::ranges::all_of(snap.lines,
                                         [](const std::string& l) { return trimSpace(l).empty(); });
        if (!blank) {
          return ui::List(g1, logList, static_cast<int>(snap.lines.size()), [&](Gtx& g2, int i) {
            return txtMono(g2, 11, colCodeText, snap.lines[static_cast<size_t>(i)]);
          });
        }
        const bool un = kind == RunKind::Uninstall;
        const AdminAdvice& advice = adminAdviceFor(thisAdminPlatform());
        // While running, the message says that work is being prepared. Once the run is done
        // without output, the platform's advice for the install or uninstall is shown instead.
        const char* s = snap.running
                            ? (un ? "正在准备卸载…" : "正在准备安装环境…（首次可能要 1-2 分钟）")
                        : !snap.done ? "等待输出…"
                        : un         ? advice.uninstallEmptyLog
                                     : advice.emptyLog;
        g1.cs.min.h = std::min(g1.cs.max.h, g1.dp(160));
        return txtMono(g1, 11, colCodeText, s);
      },
      8, 12, colCodeBg, colNone);
}

// Draws the check mark with the headline for a finished install or uninstall. Its progress comes
// from the time since doneAt; if that was not set, the mark is drawn complete.
Dims InstallPage::successHero(Gtx& gtx, RunKind kind) {
  const bool un = kind == RunKind::Uninstall;
  const char* head = un ? "本机节点已卸载" : "节点环境配置成功！";
  const char* sub = un ? "这台机器已退出青穹网络，不再接单" : "这台机器已接入青穹网络，在线待命中";
  double t = 1;
  if (doneAt != ui::Time{}) t = std::min(1.0, secondsBetween(doneAt, ctx_.anim().now()) / 1.2);
  // The movement starts fast and slows towards the end. After 0.6 s, t is 0.5 and eased is 0.875:
  // the ring is already closed and the tick is about two thirds done.
  double eased = t >= 1 ? 1 : 1 - std::pow(1 - t, 3);
  return Inset{6, 14, 0, 0}.layout(gtx, [&](Gtx& g) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g,
        {Rigid([&](Gtx& g1) { return drawCheckCircle(g1, eased); }), gap(16), Rigid([&](Gtx& g1) {
           return Flex{Axis::Vertical}.layout(
               g1, {Rigid([&](Gtx& g2) { return txtW(g2, 600, 18, colText, head, kSingle); }),
                    gap(3), Rigid([&](Gtx& g2) { return txt(g2, 12, colTextSub, sub, kSingle); })});
         })});
  });
}

// --- the requirements dialog ---------------------------------------------------------

void InstallPage::escape() {
  // Closes the dialog by queueing a click on its close button, so handleClicks clears showModelReq
  // in the same way as for a mouse click. With the dialog closed nothing is queued, which keeps a
  // stray click from waiting for its next opening.
  std::lock_guard<std::mutex> l(ctx_.lock());
  if (showModelReq) modelReqClose.area.queueClick();
}

// Draws the requirements dialog over the page while showModelReq is set. The scrim and the close
// button are drawn here, and handleClicks reads their clicks.
void InstallPage::overlay(Gtx& gtx) {
  if (!showModelReq) return;
  modalCard(gtx, scrim, 560, "模型配置要求", [&](Gtx& g2) {
    std::vector<ui::FlexChild> col{
        Rigid([this](Gtx& g3) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g3,
              {Rigid([](Gtx& g4) { return txtW(g4, 600, 15, colText, "模型配置要求", kSingle); }),
               Flexed(1,
                      [](Gtx& g4) {
                        return Dims{g4.cs.min, 0};
                      }),
               Rigid([this](Gtx& g4) {
                 return modelReqClose.layout(g4, ctx_.anim(), "关闭", ButtonKind::Secondary);
               })});
        }),
        gap(6), Rigid([](Gtx& g3) {
          return txt(g3, 12, colTextSub,
                     "一台机器能不能接单，看这三项硬指标：显存、内存、空闲磁盘。任一不达标就装不了"
                     "模型（环境照样能装）。");
        }),
        gap(12)};
    for (const Tier& t : kTiers) {
      // t refers to an entry of the static kTiers table, so the reference is still valid when the
      // row is laid out.
      col.push_back(Rigid([&t](Gtx& g3) { return modelReqRow(g3, t); }));
    }
    col.push_back(gap(10));
    col.push_back(Rigid([](Gtx& g3) {
      return txt(g3, 11, colTextMuted,
                 "显存指单张 NVIDIA 显卡；内存是系统内存；磁盘指空闲最多的一块盘：装环境约 "
                 "12 GB，装模型最少 90 GB，150 GB 以上才宽裕。");
    }));
    return Flex{Axis::Vertical}.layout(g2, col);
  });
}

}  // namespace kestrune
