// The keys page.
#include "window/pages/keys.h"

#include "window/kit/table.h"

namespace kestrune {

using ui::Axis;
using ui::Flex;
using ui::Rigid;

std::vector<KeyLine> listedKeys(const std::vector<Key>& keys) {
  std::vector<KeyLine> out;
  for (const Key& k : keys) {
    if (k.Kind == "supply" || k.Kind == "serve") continue;
    bool revoked = k.RevokedAt.has_value();
    out.push_back({revoked, "调用", orDash(k.Name), k.Prefix + "…", revoked ? "已吊销" : "生效中"});
  }
  return out;
}

Dims keyRow(Gtx& gtx, const KeyLine& k) {
  auto text = [](const TextStyle& st, Color c, const std::string& s) {
    return [&st, c, &s](Gtx& g) { return label(g, st, c, s, kSingle); };
  };
  return tableRowOf(gtx,
                    {{0.9f, text(kBody, colTextSub, k.type)},
                     {2.0f, text(kBody, k.revoked ? colTextMuted : colText, k.name)},
                     {1.6f, text(kCode, colTextMuted, k.prefix)},
                     {1.0f,
                      [&](Gtx& g) {
                        g.cs.min = {0, 0};  // the pill hugs its text
                        return k.revoked ? pill(g, k.status, colTextSub, colSoft)
                                         : pill(g, k.status, colGreen, colGreenSoft);
                      }}},
                    ui::Inset::all(8));
}

KeysPage::KeysPage(PageContext& ctx) : Page(ctx) {}

Dims KeysPage::layout(Gtx& gtx) {
  const Dashboard& d = ctx_.dashboard();
  const std::vector<Key>& keys = d.keys;
  std::vector<KeyLine> lines = listedKeys(keys);
  return ui::List(gtx, scroll, 1, [&](Gtx& g, int) {
    g.cs.min.w = g.cs.max.w;
    return card(g, [&](Gtx& g1) {
      g1.cs.min.w = g1.cs.max.w;
      std::vector<ui::FlexChild> col{
          Rigid([](Gtx& g2) {
            return sectionTitle(g2, "我的钥匙",
                                "「调用」钥匙给别人用平台；「供给」钥匙是节点上线用的");
          }),
          flexDivider(), Rigid([&d](Gtx& g2) { return listStaleNotice(g2, d); }),
          Rigid([](Gtx& g2) {
            return tableHead(g2, {{"类型", 0.9f}, {"名称", 2.0f}, {"前缀", 1.6f}, {"状态", 1.0f}});
          })};
      for (const KeyLine& k : lines) {
        col.push_back(Rigid([&k](Gtx& g2) { return keyRow(g2, k); }));
      }
      if (keys.empty()) {
        // The empty text only once the center said so.
        col.push_back(Rigid([&d](Gtx& g2) {
          return ui::Inset{8, 0, 0, 0}.layout(g2, [&d](Gtx& g3) {
            if (d.accountAt == ui::Time{}) return listLoadingFace(g3, d);
            return label(g3, kBody, colTextSub,
                         "还没有钥匙。生成一把「调用」钥匙就能用这个平台的模型。");
          });
        }));
      }
      return Flex{Axis::Vertical}.layout(g1, col);
    });
  });
}

}  // namespace kestrune
