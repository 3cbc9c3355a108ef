// Page names and the shared records' helpers.
#include "window/pages/page.h"

#include <ctime>

#include <fmt/format.h>

namespace kestrune {

void copyForCodeBlock(PageContext& ctx, const std::string& text) {
  ui::setClipboardText(text);
  ctx.requestFrame();
  // The task keeps the context's address, so the context must outlive it; closing waits for `go`
  // tasks.
  ctx.go([c = &ctx] {
    // 21 naps of 100 ms make 2.1 s, just past the label's 2 s. Short naps let a closing window end
    // the wait after about 0.1 s instead of holding it up.
    for (int i = 0; i < 21 && !c->closing(); ++i) {
      c->system().sleep(std::chrono::milliseconds(100));
    }
    c->requestFrame();
  });
}

const PageInfo& pageInfo(PageId p) {
  static const PageInfo pages[kPageCount] = {
      {"总览", "overview", "全平台实时 · 你的账号与本机概况"},
      {"我的收益", "earnings", "机器替平台跑模型赚到的钱，中心统一记账"},
      {"我的设备", "nodes", "接进来的机器，在线状态与配置"},
      {"我的钥匙", "keys", "生成、查看和吊销调用钥匙"},
      {"装机", "install", "把本机接进来，或者批量装别的机器"},
  };
  int i = pageIndex(p);
  // An index outside the table falls back to the overview's entry, so the returned reference is
  // valid for any `PageId`.
  if (i < 0 || i >= kPageCount) return pages[0];
  return pages[i];
}

std::optional<PageId> pageFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  for (int i = 0; i < kPageCount; ++i) {
    const PageInfo& pi = pageInfo(pageAt(i));
    // Matches are exact and numbers count from zero: "0" gives the overview, "4" the install page,
    // and "5" nothing.
    if (v == pi.name || v == pi.ident || v == std::to_string(i)) return pageAt(i);
  }
  return std::nullopt;
}

std::string Dashboard::accountName() const {
  std::string n = strOf(account, "name");
  if (!n.empty()) return n;
  return strOf(account, "username");
}

std::string clockOf(ui::Time t) {
  std::time_t tt = ui::Clock::to_time_t(t);
  std::tm tm{};
  // `localtime_r` fills the caller's own `tm`, so threads formatting times at once share no
  // buffer.
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Dims listLoadingFace(Gtx& gtx, const Dashboard& d) {
  using ui::Rigid;
  if (d.accountErr.empty()) return label(gtx, kBody13, colText, "正在加载…");
  const std::string err = "加载失败：" + d.accountErr;
  return ui::Flex{ui::Axis::Vertical}.layout(
      gtx,
      {Rigid([&](Gtx& g) { return label(g, kBody13, colRed, err); }), gap(8), Rigid([](Gtx& g) {
         return label(g, kBody, colTextSub, "账号数据还没有成功加载过。点右上角「刷新」再试一次。");
       })});
}

Dims listStaleNotice(Gtx& gtx, const Dashboard& d) {
  // With an error but no reply yet there is no old list to warn about; `listLoadingFace` shows
  // that failure instead.
  if (d.accountErr.empty() || d.accountAt == ui::Time{}) return {};
  const std::string line = "刷新失败：" + d.accountErr + " · 上次成功刷新 " + clockOf(d.accountAt);
  return ui::Inset{0, 8, 0, 0}.layout(gtx, [&](Gtx& g) { return label(g, kSmall, colRed, line); });
}

int Dashboard::onlineCount(int64_t nowUnix) const {
  int n = 0;
  for (const Node& nd : nodes) {
    if (Alive(nd, nowUnix)) ++n;
  }
  return n;
}

}  // namespace kestrune
