// The overview page.
#include <fmt/format.h>

#include <ctime>

#include "center/api.h"
#include "window/kit/code_block.h"
#include "window/kit/local_node.h"
#include "window/kit/stat_card.h"
#include "window/pages/overview.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

// Works on the hour of a 24-hour clock. The three ranges meet without gaps from 5 to 17, and
// whatever is left, 18 to 23 as well as 0 to 4, falls through to the evening greeting: 10 gives
// "早上好", 11 gives "中午好", 4 gives "晚上好".
std::string greetingWord(int h) {
  if (h >= 5 && h <= 10) return "早上好";
  if (h >= 11 && h <= 13) return "中午好";
  if (h >= 14 && h <= 17) return "下午好";
  return "晚上好";
}

// Builds the text from the model name alone, so the command quickstartCard shows and the one
// handleClicks copies are identical as long as the model has not changed in between. An empty
// model becomes "kestrune", which keeps the request body complete before a model is known.
std::string quickstartCommand(const std::string& model) {
  std::string id = model.empty() ? "kestrune" : model;
  Json body = Json::object();
  body["model"] = id;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "你好"}}});
  std::string b = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Each line but the last ends in a backslash directly before the newline, so a shell reads the
  // four lines as one command. A space after the backslash would break that.
  return std::string("curl ") + kDefaultCenter + "/v1/chat/completions \\\n" +
         "  -H \"Authorization: Bearer ks-你的钥匙\" \\\n" +
         "  -H \"Content-Type: application/json\" \\\n" + "  -d '" + b + "'";
}

// --- overview ----------------------------------------------------------------

Dims OverviewPage::greeting(Gtx& gtx) {
  // The hour comes from the frame's clock converted to local time, so the greeting follows the
  // computer's time zone.
  std::time_t tt = ui::Clock::to_time_t(ctx_.anim().now());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string name = ctx_.dashboard().accountName();
  std::string first = greetingWord(tm.tm_hour);
  if (!name.empty()) first += "，" + name;
  LocalState ls = localStateOf(ctx_.machine().nodeState);
  return Flex{Axis::Vertical}.layout(
      gtx, {Rigid([&](Gtx& g) { return txtW(g, 600, 15, colText, first, kSingle); }), gap(6),
            Rigid([&](Gtx& g) {
              // An ordinary state is one plain line under the greeting; a highlighted one gets an
              // amber panel with a dot instead.
              if (!ls.highlighted) return txt(g, 12, colTextSub, ls.sentence);
              return panel(
                  g,
                  [&](Gtx& g1) {
                    return Inset{8, 8, 12, 12}.layout(g1, [&](Gtx& g2) {
                      return Flex{Axis::Horizontal, Align::Middle}.layout(
                          g2, {Rigid([](Gtx& g3) { return dot(g3, 6, colAmber); }), gap(8),
                               Rigid([&](Gtx& g3) {
                                 return txtW(g3, 500, 12, colAmber, ls.sentence, kSingle);
                               })});
                    });
                  },
                  9, 0, colAmberSoft, colNone);
            })});
}

Dims OverviewPage::accountCard(Gtx& gtx) {
  const Dashboard& d = ctx_.dashboard();
  const Json& account = d.account;
  // Whole seconds since the epoch, taken from the frame's clock; onlineCount judges the devices
  // against this moment.
  int64_t nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.anim().now().time_since_epoch())
          .count();
  std::string devices = fmt::format("{} 台（{} 台在线）", d.nodes.size(), d.onlineCount(nowUnix));
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) { return sectionTitle(g1, "我的账号", ""); }), flexDivider(),
            Rigid([&](Gtx& g1) { return kv(g1, "名称", orDash(strOf(account, "name"))); }), gap(7),
            Rigid([&](Gtx& g1) { return kv(g1, "用户名", orDash(strOf(account, "username"))); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "邮箱", orDash(strOf(account, "email"))); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "我的设备", devices); })});
  });
}

Dims OverviewPage::localCard(Gtx& gtx) {
  const Machine& m = ctx_.machine();
  LocalState ls = localStateOf(m.nodeState);
  std::string sys = std::string(buildOS()) + "/" + m.arch;
  std::string gpuText = m.gpu.empty() ? "未检测到 NVIDIA 显卡（装上也只会跑 CPU，很慢）" : m.gpu;
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) { return sectionTitle(g1, "这台电脑", "客户端运行的机器"); }),
            flexDivider(), Rigid([&](Gtx& g1) { return kv(g1, "主机名", orDash(m.hostname)); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "系统", sys); }), gap(7),
            Rigid([&](Gtx& g1) { return kv(g1, "显卡", gpuText); }), gap(7), Rigid([&](Gtx& g1) {
              // Collected in a vector because the install button is optional: it is added only
              // when the node state asks for the jump.
              std::vector<ui::FlexChild> row;
              row.push_back(Rigid([](Gtx& g2) {
                return Inset{0, 0, 0, 16}.layout(
                    g2, [](Gtx& g3) { return txt(g3, 12, colTextMuted, "本机节点", kSingle); });
              }));
              row.push_back(Rigid([&](Gtx& g2) { return localPill(g2, m.nodeState); }));
              if (ls.jump) {
                row.push_back(Rigid([this](Gtx& g2) {
                  return Inset{0, 0, 14, 0}.layout(g2, [this](Gtx& g3) {
                    return installBtn.layout(g3, ctx_.anim(), "去装机 →", ButtonKind::Primary,
                                             ButtonSize::Small);
                  });
                }));
              }
              return Flex{Axis::Horizontal, Align::Middle}.layout(g1, row);
            })});
  });
}

// Takes the window state lock itself, so the caller must not already hold it: std::mutex is not
// recursive.
void OverviewPage::handleClicks() {
  if (installBtn.clicked()) ctx_.open(PageId::Install);
  if (copyBtn.clicked()) {
    std::string model;
    {
      // Held just long enough to copy the model out and stamp the copy time. The local string
      // stays valid after the unlock, even if a refresh then replaces the dashboard, and the
      // copying below runs without the lock.
      std::lock_guard<std::mutex> l(ctx_.lock());
      model = ctx_.dashboard().model;
      copied = ctx_.anim().now();
    }
    copyForCodeBlock(ctx_, quickstartCommand(model));
  }
}

Dims OverviewPage::quickstartCard(Gtx& gtx) {
  const std::string& model = ctx_.dashboard().model;
  // The same fallback as in quickstartCommand. Change both together, or the pill names a different
  // model than the command under it.
  std::string id = model.empty() ? "kestrune" : model;
  std::string cmd = quickstartCommand(model);
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) {
              return sectionTitle(g1, "怎么用这个平台", "别人用你的算力，就是调这个接口");
            }),
            flexDivider(), Rigid([&](Gtx& g1) {
              return Flex{Axis::Horizontal, Align::Middle}.layout(
                  g1, {Rigid([](Gtx& g2) { return txt(g2, 12, colTextSub, "模型 ID", kSingle); }),
                       gap(12),
                       Rigid([&](Gtx& g2) { return pill(g2, id, colAccentText, colAccentSoft); }),
                       gap(10), Rigid([](Gtx& g2) {
                         return txt(g2, 11, colTextMuted, "钥匙在「我的钥匙」里生成", kSingle);
                       })});
            }),
            gap(12), Rigid([&](Gtx& g1) {
              return codeBlock(g1, copyBtn, cmd, copied, ctx_.anim().now(), 8);
            })});
  });
}

Dims OverviewPage::layout(Gtx& gtx) {
  // Fixed blocks, not scrollable: what does not fit is cut off at the bottom.
  Gtx g = gtx;
  g.cs.min.h = 0;
  // The blocks are measured with practically unlimited height, so none is squeezed in a low
  // window. Only the copy g is changed; gtx keeps the real size for the clip and the returned
  // dimensions.
  g.cs.max.h = 1 << 24;
  double online = 0, total = 0, toks = 0, reqs = 0;
  const std::optional<PublicInfo>& pub = ctx_.dashboard().pub;
  if (pub) {
    online = static_cast<double>(pub->OnlineNodes);
    total = static_cast<double>(pub->TotalNodes);
    toks = static_cast<double>(pub->TokensServed);
    reqs = static_cast<double>(pub->Requests);
  }
  // Before the first figures arrive there is nothing to count from: they
  // show at once when they come.
  Animations& anim = ctx_.anim();
  // Each figure passes its own key, which tells its count-up apart from the others. Without public
  // info the formatted zero is returned directly and countUp is not called.
  auto shown = [&](const char* key, std::string (*format)(double), double v) {
    return pub ? anim.countUp(key, format, v) : format(v);
  };
  std::string vOnline = shown("ov-online", intText, online);
  std::string vTotal = shown("ov-total", intText, total);
  std::string vToks = shown("ov-toks", tokText, toks);
  std::string vReqs = shown("ov-reqs", tokText, reqs);
  // Uses the real page size, unlike g, and must be matched by the popClip after the layout, or
  // later drawing stays clipped to this page.
  gtx.ops->pushClip({0, 0, gtx.cs.max.w, gtx.cs.max.h}, {});
  Flex{Axis::Vertical}.layout(
      g, {Rigid([this](Gtx& g1) { return greeting(g1); }), gap(14), Rigid([&](Gtx& g1) {
            // The inner lambdas capture by value because they run after cell has returned, when
            // its parameters are gone. The pad separates neighbours and comes out of the cell's
            // own share: at 800 wide and scale 1, three cards are 190 and the last is 200.
            auto cell = [&](Color c, const char* label, const std::string& v, const char* unit,
                            bool pad) {
              return Flexed(1, [=](Gtx& g2) {
                return Inset{0, 0, 0, pad ? 10.f : 0.f}.layout(
                    g2, [=](Gtx& g3) { return statCard(g3, c, label, v, unit); });
              });
            };
            return Flex{Axis::Horizontal, Align::Start}.layout(
                g1, {cell(colGreen, "在线设备", vOnline, "台", true),
                     cell(colAccent, "接入设备", vTotal, "台", true),
                     cell(colPurple, "已服务", vToks, "tokens", true),
                     cell(colOrange, "累计请求", vReqs, "次", false)});
          }),
          gap(14), Rigid([this](Gtx& g1) {
            return Flex{Axis::Horizontal, Align::Start}.layout(
                g1, {Flexed(1,
                            [this](Gtx& g2) {
                              return Inset{0, 0, 0, 10}.layout(
                                  g2, [this](Gtx& g3) { return accountCard(g3); });
                            }),
                     Flexed(1, [this](Gtx& g2) { return localCard(g2); })});
          }),
          gap(14), Rigid([this](Gtx& g1) { return quickstartCard(g1); })});
  gtx.ops->popClip();
  // Reports the whole area offered, not the height of the blocks, since anything beyond it was
  // clipped.
  return {gtx.cs.max, 0};
}

}  // namespace kestrune
