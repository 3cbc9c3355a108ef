// The sidebar, the top bar and the overview page.
#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "center/api.h"
#include "window/gui_app.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

namespace {

// Something that takes the given share and draws nothing.
Dims fillSpace(Gtx& g) { return {g.cs.min, 0}; }

struct LocalState {
  const char* pill;
  Color col, fill;
  const char* sentence;
  bool highlighted;
  bool jump;
};

LocalState localStateOf(const std::string& s) {
  static const char* kNotIn = "本机还没接入 —— 去「装机」页体检一下，一键接进来。";
  if (s == "running")
    return {"运行中", colGreen, colGreenSoft, "本机节点运行中，正在替你赚收益。", false, false};
  if (s == "absent") return {"未安装", colAmber, colAmberSoft, kNotIn, true, true};
  if (s == "no-docker") return {"未装 Docker", colTextSub, colSoft, kNotIn, true, true};
  return {"已停止", colAmber, colAmberSoft, "本机节点已停止，恢复后开始赚收益。", false, false};
}

std::string firstCodePoint(const std::string& s) {
  if (s.empty()) return "";
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return s.substr(0, std::min(n, s.size()));
}

std::string clockText(ui::Time t) {
  std::time_t tt = ui::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string intText(double x) { return std::to_string(static_cast<int64_t>(x)); }
std::string tokText(double x) { return humanTokens(static_cast<int64_t>(x)); }

}  // namespace

std::string greetingWord(int h) {
  if (h >= 5 && h <= 10) return "早上好";
  if (h >= 11 && h <= 13) return "中午好";
  if (h >= 14 && h <= 17) return "下午好";
  return "晚上好";
}

std::string quickstartCommand(const std::string& model) {
  std::string id = model.empty() ? "kestrune" : model;
  Json body = Json::object();
  body["model"] = id;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "你好"}}});
  std::string b = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::string("curl ") + kDefaultCenter + "/v1/chat/completions \\\n" +
         "  -H \"Authorization: Bearer ks-你的钥匙\" \\\n" +
         "  -H \"Content-Type: application/json\" \\\n" + "  -d '" + b + "'";
}

std::string App::accountName() const {
  std::string n = strOf(account, "name");
  if (!n.empty()) return n;
  return strOf(account, "username");
}

// --- sidebar -----------------------------------------------------------------

Dims App::sidebar(Gtx& gtx) {
  Gtx g = gtx;
  int w = g.dp(236);
  g.cs.min.w = g.cs.max.w = w;
  g.cs.min.h = g.cs.max.h;
  g.ops->fill({0, 0, w, g.cs.max.h}, {}, colSidebar);
  const bool in = loggedIn;
  std::string name = in ? accountName() : "未登录";
  std::string initial = in ? firstCodePoint(name) : "·";
  if (initial.empty()) initial = "·";

  auto brand = [&](Gtx& g1) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g1,
        {Rigid([&](Gtx& g2) {
           return panel(
               g2,
               [&](Gtx& g3) {
                 g3.cs.min = g3.cs.max = {g3.dp(34), g3.dp(34)};
                 return ui::Centered(
                     g3, [&](Gtx& g4) { return txtW(g4, 700, 17, colOnAccent, "青", kSingle); });
               },
               10, 0, colAccent, colNone);
         }),
         gap(11), Rigid([&](Gtx& g2) {
           return Flex{Axis::Vertical}.layout(
               g2, {Rigid([](Gtx& g3) { return txtW(g3, 600, 15, colOnAccent, "青穹", kSingle); }),
                    gap(1), Rigid([](Gtx& g3) {
                      return txt(g3, 10, colSidebarMuted, "啾啾坊出品", kSingle);
                    })});
         })});
  };

  auto accountBlock = [&](Gtx& g1) {
    return Flex{Axis::Vertical}.layout(
        g1,
        {Rigid([](Gtx& g2) {
           int lw = g2.cs.max.w, lh = g2.dp(1);
           g2.ops->fill({0, 0, lw, lh}, {}, ui::rgba(0xFFFFFF, 20));
           return Dims{{lw, lh}, 0};
         }),
         gap(12), Rigid([&](Gtx& g2) {
           std::vector<ui::FlexChild> row;
           row.push_back(Rigid([&](Gtx& g3) {
             return panel(
                 g3,
                 [&](Gtx& g4) {
                   g4.cs.min = g4.cs.max = {g4.dp(30), g4.dp(30)};
                   return ui::Centered(g4, [&](Gtx& g5) {
                     return txtW(g5, 500, 12, colNavText, initial, kSingle);
                   });
                 },
                 15, 0, ui::rgba(0xFFFFFF, 16), colNone);
           }));
           row.push_back(gap(9));
           row.push_back(Flexed(1, [&](Gtx& g3) {
             g3.cs.min.w = 0;
             return Flex{Axis::Vertical}.layout(
                 g3, {Rigid([&](Gtx& g4) { return txtW(g4, 500, 12, colOnAccent, name, kSingle); }),
                      Rigid([&](Gtx& g4) {
                        return txt(g4, 10, colSidebarMuted, in ? "啾啾账号" : "点右侧登录",
                                   kSingle);
                      })});
           }));
           if (in) {
             row.push_back(Rigid([&](Gtx& g3) { return btnSmall(g3, btns.logout, "退出", 3); }));
           }
           return Flex{Axis::Horizontal, Align::Middle}.layout(g2, row);
         })});
  };

  Inset{20, 16, 14, 14}.layout(g, [&](Gtx& g1) {
    std::vector<ui::FlexChild> col;
    col.push_back(Rigid(brand));
    col.push_back(gap(30));
    for (int i = 0; i < kPageCount; ++i) {
      col.push_back(Rigid([this, i](Gtx& g2) { return navItem(g2, i); }));
    }
    col.push_back(Flexed(1, fillSpace));
    col.push_back(Rigid(accountBlock));
    return Flex{Axis::Vertical}.layout(g1, col);
  });
  return {{w, g.cs.max.h}, 0};
}

Dims App::navItem(Gtx& gtx, int index) {
  bool sel = index == pg;
  Color fill = colNone, text = colNavText;
  if (sel) {
    fill = colNavActive;
    text = colOnAccent;
  } else {
    double t = hoverT(navBtns[index]);
    if (t > 0) {
      fill = mixColor(colNone, colNavHover, t);
      text = mixColor(colNavText, ui::rgb(0xC7D2E6), t);
    }
  }
  return Inset{0, 4, 0, 0}.layout(gtx, [&](Gtx& g) {
    return navBtns[index].layout(g, [&](Gtx& g1) {
      g1.cs.min.w = g1.cs.max.w;
      return panel(
          g1,
          [&](Gtx& g2) {
            return Inset{10, 10, 12, 12}.layout(g2, [&](Gtx& g3) {
              return Flex{Axis::Horizontal, Align::Middle}.layout(
                  g3, {Rigid([&](Gtx& g4) {
                         if (sel) return filledBox(g4, 3, 16, colAccentHover, 2);
                         return ui::Spacer(g4, 3, 16);
                       }),
                       gap(10), Rigid([&](Gtx& g4) {
                         return txtW(g4, sel ? 500 : 400, 13, text, pageInfo(index).name, kSingle);
                       })});
            });
          },
          9, 0, fill, colNone);
    });
  });
}

// --- top bar -----------------------------------------------------------------

Dims App::topbar(Gtx& gtx) {
  const PageInfo& pi = pageInfo(pg);
  std::vector<ui::FlexChild> row;
  row.push_back(Rigid([&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([&](Gtx& g1) { return txtW(g1, 600, 21, colText, pi.name, kSingle); }), gap(2),
            Rigid([&](Gtx& g1) { return txt(g1, 11, colTextMuted, pi.subtitle, kSingle); })});
  }));
  row.push_back(Flexed(1, fillSpace));
  if (loading) {
    row.push_back(Rigid([](Gtx& g) { return pill(g, "刷新中…", colTextSub, colSoft); }));
  } else if (loadedAt != ui::Time{}) {
    std::string t = "更新于 " + clockText(loadedAt);
    row.push_back(Rigid([t](Gtx& g) { return txt(g, 11, colTextMuted, t, kSingle); }));
  }
  row.push_back(gap(10));
  row.push_back(Rigid([this](Gtx& g) { return btn(g, btns.refresh, "刷新", 1); }));
  return Flex{Axis::Horizontal, Align::Middle}.layout(gtx, row);
}

// --- overview ----------------------------------------------------------------

Dims App::greeting(Gtx& gtx) {
  std::time_t tt = ui::Clock::to_time_t(now());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string name = accountName();
  std::string first = greetingWord(tm.tm_hour);
  if (!name.empty()) first += "，" + name;
  LocalState ls = localStateOf(nodeState);
  return Flex{Axis::Vertical}.layout(
      gtx, {Rigid([&](Gtx& g) { return txtW(g, 600, 15, colText, first, kSingle); }), gap(6),
            Rigid([&](Gtx& g) {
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

Dims App::statCard(Gtx& gtx, Color accent, const std::string& label, const std::string& value,
                   const std::string& unit) {
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([&](Gtx& g1) {
              return Flex{Axis::Horizontal, Align::Middle}.layout(
                  g1, {Rigid([&](Gtx& g2) { return dot(g2, 7, accent); }), gap(7),
                       Rigid([&](Gtx& g2) { return txt(g2, 12, colTextSub, label, kSingle); })});
            }),
            gap(6), Rigid([&](Gtx& g1) {
              std::vector<ui::FlexChild> row;
              row.push_back(
                  Rigid([&](Gtx& g2) { return txtW(g2, 600, 24, colText, value, kSingle); }));
              if (!unit.empty()) {
                row.push_back(Rigid([&](Gtx& g2) {
                  return Inset{0, 0, 5, 0}.layout(
                      g2, [&](Gtx& g3) { return txt(g3, 11, colTextMuted, unit, kSingle); });
                }));
              }
              return Flex{Axis::Horizontal, Align::Baseline}.layout(g1, row);
            })});
  });
}

Dims App::accountCard(Gtx& gtx) {
  std::string devices = fmt::format("{} 台（{} 台在线）", nodes.size(), onlineCount());
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) { return sectionTitle(g1, "我的账号", ""); }), flexDivider(),
            Rigid([&](Gtx& g1) { return kv(g1, "名称", orDash(strOf(account, "name"))); }), gap(7),
            Rigid([&](Gtx& g1) { return kv(g1, "用户名", orDash(strOf(account, "username"))); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "邮箱", orDash(strOf(account, "email"))); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "我的设备", devices); })});
  });
}

Dims App::localPill(Gtx& gtx) {
  LocalState ls = localStateOf(nodeState);
  return statusDotPill(gtx, ls.pill, ls.col, ls.fill);
}

Dims App::localCard(Gtx& gtx) {
  LocalState ls = localStateOf(nodeState);
  std::string sys = std::string(buildOS()) + "/" + arch;
  std::string gpuText = gpu.empty() ? "未检测到 NVIDIA 显卡（装上也只会跑 CPU，很慢）" : gpu;
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) { return sectionTitle(g1, "这台电脑", "客户端运行的机器"); }),
            flexDivider(), Rigid([&](Gtx& g1) { return kv(g1, "主机名", orDash(hostname)); }),
            gap(7), Rigid([&](Gtx& g1) { return kv(g1, "系统", sys); }), gap(7),
            Rigid([&](Gtx& g1) { return kv(g1, "显卡", gpuText); }), gap(7), Rigid([&](Gtx& g1) {
              std::vector<ui::FlexChild> row;
              row.push_back(Rigid([](Gtx& g2) {
                return Inset{0, 0, 0, 16}.layout(
                    g2, [](Gtx& g3) { return txt(g3, 12, colTextMuted, "本机节点", kSingle); });
              }));
              row.push_back(Rigid([this](Gtx& g2) { return localPill(g2); }));
              if (ls.jump) {
                row.push_back(Rigid([this](Gtx& g2) {
                  return Inset{0, 0, 14, 0}.layout(g2, [this](Gtx& g3) {
                    return btnSmall(g3, btns.jumpInstallB, "去装机 →", 0);
                  });
                }));
              }
              return Flex{Axis::Horizontal, Align::Middle}.layout(g1, row);
            })});
  });
}

Dims App::quickstartCard(Gtx& gtx) {
  std::string id = model.empty() ? "kestrune" : model;
  std::string cmd = quickstartCommand(model);
  // The label follows the copy time as it was before this frame's click.
  bool recent = copied != ui::Time{} && secondsBetween(copied, now()) < 2;
  if (btns.copyCmd.clicked()) {
    ui::setClipboardText(cmd);
    copied = now();
    // The frame for the new label is asked for by the timer task: this runs
    // under the window state lock, which no frame request is made under.
    auto relay = this->relay;
    go([relay] {
      relay->request();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      relay->request();
    });
  }
  std::string copyLabel = recent ? "已复制 ✓" : "复制";
  Color copyFill = ui::rgba(0xFFFFFF, btns.copyCmd.hovered() ? 0x3D : 0x26);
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
              auto copyBtn = [&](Gtx& g2) {
                return btns.copyCmd.layout(g2, [&](Gtx& g3) {
                  return panel(
                      g3,
                      [&](Gtx& g4) {
                        return Inset{4, 4, 10, 10}.layout(g4, [&](Gtx& g5) {
                          return txtW(g5, 500, 11, colOnAccent, copyLabel, kSingle);
                        });
                      },
                      6, 0, copyFill, colNone);
                });
              };
              // Measure the button first so the block is at least as large.
              auto m = g1.ops->record();
              Gtx probe = g1;
              probe.cs.min = {0, 0};
              Dims bd = ui::Inset{8, 0, 0, 8}.layout(probe, copyBtn);
              (void)m.stop();
              return ui::Stack{ui::Direction::NE}.layout(
                  g1, {ui::Stacked([&](Gtx& g2) {
                         g2.cs.min.w = std::max(g2.cs.min.w, g2.cs.max.w);
                         g2.cs.min.h = std::max(g2.cs.min.h, bd.size.h);
                         return panel(
                             g2, [&](Gtx& g3) { return txtMono(g3, 11, colCodeText, cmd); }, 10, 14,
                             colCodeBg, colNone);
                       }),
                       ui::Stacked([&](Gtx& g2) {
                         return Inset{8, 0, 0, 8}.layout(g2, copyBtn);
                       })});
            })});
  });
}

Dims App::pageOverview(Gtx& gtx) {
  // Fixed blocks, not scrollable: what does not fit is cut off at the bottom.
  Gtx g = gtx;
  g.cs.min.h = 0;
  g.cs.max.h = 1 << 24;
  double online = 0, total = 0, toks = 0, reqs = 0;
  if (pub) {
    online = static_cast<double>(pub->OnlineNodes);
    total = static_cast<double>(pub->TotalNodes);
    toks = static_cast<double>(pub->TokensServed);
    reqs = static_cast<double>(pub->Requests);
  }
  std::string vOnline = countUp("ov-online", intText, online);
  std::string vTotal = countUp("ov-total", intText, total);
  std::string vToks = countUp("ov-toks", tokText, toks);
  std::string vReqs = countUp("ov-reqs", tokText, reqs);
  gtx.ops->pushClip({0, 0, gtx.cs.max.w, gtx.cs.max.h}, {});
  Flex{Axis::Vertical}.layout(
      g, {Rigid([this](Gtx& g1) { return greeting(g1); }), gap(14), Rigid([&](Gtx& g1) {
            auto cell = [&](Color c, const char* label, const std::string& v, const char* unit,
                            bool pad) {
              return Flexed(1, [=, this](Gtx& g2) {
                return Inset{0, 0, 0, pad ? 10.f : 0.f}.layout(
                    g2, [=, this](Gtx& g3) { return statCard(g3, c, label, v, unit); });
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
  return {gtx.cs.max, 0};
}

Dims App::needLogin(Gtx& gtx) {
  Gtx g = gtx;
  g.cs.min = {0, 0};
  g.cs.max.w = std::min(g.cs.max.w, g.dp(420));
  return card(g, [](Gtx& g1) {
    return Flex{Axis::Vertical}.layout(
        g1, {Rigid([](Gtx& g2) { return txt(g2, 14, colText, "这部分要登录才能看"); }), gap(6),
             Rigid([](Gtx& g2) {
               return txt(g2, 12, colTextSub, "回「总览」页登录即可。装机本身不需要登录。");
             })});
  });
}

}  // namespace kestrune
