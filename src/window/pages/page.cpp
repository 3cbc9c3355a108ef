// Page names and the shared records' helpers.
#include "window/pages/page.h"

namespace kestrune {

void copyForCodeBlock(PageContext& ctx, const std::string& text) {
  ui::setClipboardText(text);
  ctx.requestFrame();
  ctx.go([c = &ctx] {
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
  if (i < 0 || i >= kPageCount) return pages[0];
  return pages[i];
}

std::optional<PageId> pageFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  for (int i = 0; i < kPageCount; ++i) {
    const PageInfo& pi = pageInfo(pageAt(i));
    if (v == pi.name || v == pi.ident || v == std::to_string(i)) return pageAt(i);
  }
  return std::nullopt;
}

std::string Dashboard::accountName() const {
  std::string n = strOf(account, "name");
  if (!n.empty()) return n;
  return strOf(account, "username");
}

int Dashboard::onlineCount(int64_t nowUnix) const {
  int n = 0;
  for (const Node& nd : nodes) {
    if (Alive(nd, nowUnix)) ++n;
  }
  return n;
}

}  // namespace kestrune
