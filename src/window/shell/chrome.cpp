// The shell's chrome: the sidebar and the top bar, and the card a signed-out
// user sees on the pages that need an account.
#include <fmt/format.h>

#include <ctime>

#include "window/shell/app.h"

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

// The lead byte gives the length: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
// four. "青" starts with 0xE9, and 0xE9 >> 4 is 0xE, so three bytes are taken. A stray continuation
// byte counts as one, and a string that ends too early gives what it has.
std::string firstCodePoint(const std::string& s) {
  if (s.empty()) return "";
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return s.substr(0, std::min(n, s.size()));
}

// Local wall-clock time with each part padded to two digits, such as 09:05:07. localtime_r fills
// the caller's own tm, so no static buffer is shared between threads.
std::string clockText(ui::Time t) {
  std::time_t tt = ui::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

// --- sidebar -----------------------------------------------------------------

Dims App::sidebar(Gtx& gtx) {
  // Works on a copy, so pinning the size here leaves the caller's constraints as they were.
  Gtx g = gtx;
  int w = g.dp(236);
  // Minimum equal to maximum makes the width exact. The height is stretched the same way on the
  // next line: without it the column would have no spare height to push the account block down.
  g.cs.min.w = g.cs.max.w = w;
  g.cs.min.h = g.cs.max.h;
  // The background is recorded before the content, so that the content is painted over it.
  g.ops->fill({0, 0, w, g.cs.max.h}, {}, colSidebar);
  const bool in = loggedIn;
  std::string name = in ? dash.accountName() : "未登录";
  std::string initial = in ? firstCodePoint(name) : "·";
  // A signed-in account can have an empty name, which has no first character. The dot then stands
  // in, as it does when signed out.
  if (initial.empty()) initial = "·";

  auto brand = [&](Gtx& g1) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g1,
        {Rigid([&](Gtx& g2) {
           return panel(
               g2,
               [&](Gtx& g3) {
                 // An exact 34 dp square: the glyph is centred in it and cannot change its size.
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
        g1, {Rigid([](Gtx& g2) {
               int lw = g2.cs.max.w, lh = g2.dp(1);
               g2.ops->fill({0, 0, lw, lh}, {}, ui::rgba(0xFFFFFF, 20));
               return Dims{{lw, lh}, 0};
             }),
             gap(12), Rigid([&](Gtx& g2) {
               // The row is built as a vector because its length varies: avatar, gap and name are
               // there in both cases, the logout button only when signed in.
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
               // The name takes the rest of the row, so "退出" stands at its end.
               row.push_back(Flexed(1, [&](Gtx& g3) {
                 return Flex{Axis::Vertical}.layout(
                     g3,
                     {Rigid([&](Gtx& g4) { return txtW(g4, 500, 12, colOnAccent, name, kSingle); }),
                      Rigid([&](Gtx& g4) {
                        return txt(g4, 10, colSidebarMuted, in ? "啾啾账号" : "点上方「总览」登录",
                                   kSingle);
                      })});
               }));
               if (in) {
                 row.push_back(Rigid([&](Gtx& g3) {
                   return btns.logout.layout(g3, animations, "退出", ButtonKind::Ghost,
                                             ButtonSize::Small);
                 }));
               }
               return Flex{Axis::Horizontal, Align::Middle}.layout(g2, row);
             })});
  };

  Inset{20, 16, 14, 14}.layout(g, [&](Gtx& g1) {
    std::vector<ui::FlexChild> col;
    // The children run after this vector is filled, inside the layout call at the end. What they
    // capture by reference must still be alive there, as brand, accountBlock, name and initial
    // are.
    col.push_back(Rigid(brand));
    col.push_back(gap(30));
    // The entries are one group of tabs: the arrow keys move among them.
    col.push_back(Rigid([this](Gtx& g2) {
      return ui::Semantics(g2, {ui::Role::TabList, "页面"}, [this](Gtx& g3) {
        std::vector<ui::FlexChild> nav;
        for (int i = 0; i < kPageCount; ++i) {
          // i is captured by value: the child runs in the layout call below, when the loop
          // variable is already gone.
          nav.push_back(Rigid([this, i](Gtx& g4) { return navItem(g4, i); }));
        }
        return Flex{Axis::Vertical}.layout(g3, nav);
      });
    }));
    // Takes the height the other children leave, which holds the account block at the bottom edge.
    col.push_back(Flexed(1, fillSpace));
    col.push_back(Rigid(accountBlock));
    return Flex{Axis::Vertical}.layout(g1, col);
  });
  // The size reported is the pinned one, whatever the content measured, so the page beside the
  // sidebar does not shift with it.
  return {{w, g.cs.max.h}, 0};
}

// One sidebar entry. The selected one has fixed colours; the others take theirs from the hover
// animation. The colours are settled first, because the nested layout lambdas below only read
// them. The same btns.nav[index] serves the hover and the control's area, so index must stay below
// kPageCount.
Dims App::navItem(Gtx& gtx, int index) {
  bool sel = pageAt(index) == pg;
  Color fill = colNone, text = colNavText;
  if (sel) {
    fill = colNavActive;
    text = colOnAccent;
  } else {
    // Zero means no hover, and the resting colours set above stay. Above zero, fill and text move
    // together by the same t, so they never get out of step.
    double t = btns.nav[index].hover(animations);
    if (t > 0) {
      fill = mixColor(colNone, colNavHover, t);
      text = mixColor(colNavText, ui::rgb(0xC7D2E6), t);
    }
  }
  return Inset{0, 4, 0, 0}.layout(gtx, [&](Gtx& g) {
    // The selected flag gives assistive tools what the fill and the accent bar show on screen.
    ui::Access node{
        ui::Role::Tab, pageInfo(pageAt(index)).name, sel ? ui::state::kSelected : uint16_t{0}, -1,
        nullptr,       static_cast<float>(g.dp(9))};
    return ui::Control(g, btns.nav[index].area, node, [&](Gtx& g1) {
      // Stretches the entry to the full width, so the fill covers the whole row and not just the
      // label.
      g1.cs.min.w = g1.cs.max.w;
      return panel(
          g1,
          [&](Gtx& g2) {
            return Inset{10, 10, 12, 12}.layout(g2, [&](Gtx& g3) {
              return Flex{Axis::Horizontal, Align::Middle}.layout(
                  g3, {Rigid([&](Gtx& g4) {
                         // The bar and the spacer have the same 3 by 16 size, so the label does
                         // not move when the selection changes.
                         if (sel) return filledBox(g4, 3, 16, colAccentHover, 2);
                         return ui::Spacer(g4, 3, 16);
                       }),
                       gap(10), Rigid([&](Gtx& g4) {
                         return txtW(g4, sel ? 500 : 400, 13, text, pageInfo(pageAt(index)).name,
                                     kSingle);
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
  // Three cases share the middle of the bar. A running refresh hides an earlier failure and shows
  // the pill; at rest, a failure shows its text and the last good time; with neither, only the
  // time of the last refresh is shown, if there was one.
  const bool busy = load.busy();
  if (!busy && !load.loadErr.empty()) {
    // The last failure, on one line, with the time of the last good refresh,
    // until a refresh succeeds. A long failure is cut, never the time.
    std::string when = load.loadedAt != ui::Time{} ? "上次成功刷新 " + clockText(load.loadedAt)
                                                   : std::string("还没有成功刷新过");
    // err and when are locals of this block, while the child runs in the layout call at the end of
    // the method. It therefore captures them by value; references would dangle.
    std::string err = load.loadErr;
    row.push_back(Flexed(1, [err, when](Gtx& g) {
      return Inset{0, 0, 16, 0}.layout(g, [&](Gtx& g1) {
        // Claims the whole share, so that the row inside has spare width and can push its content
        // to the right.
        g1.cs.min.w = g1.cs.max.w;
        // The time is laid out first and keeps its width; the failure gets
        // what is left and is cut there.
        return Flex{Axis::Horizontal, Align::Middle}.layout(
            g1,
            {Flexed(1,
                    [&](Gtx& g2) {
                      // The empty Flexed takes what the dot and the text leave over, so a short
                      // failure sits right beside the time. A long one leaves it nothing and is
                      // cut.
                      return Flex{Axis::Horizontal, Align::Middle}.layout(
                          g2,
                          {Flexed(1, fillSpace), Rigid([](Gtx& g3) { return dot(g3, 6, colRed); }),
                           gap(6), Rigid([&](Gtx& g3) {
                             // Announced when it appears or changes.
                             return ui::Semantics(
                                 g3, {ui::Role::Alert, err, ui::state::kLive},
                                 [&](Gtx& g4) { return label(g4, kSmall, colRed, err, kSingle); });
                           })});
                    }),
             Rigid([&](Gtx& g2) { return label(g2, kSmall, colRed, " · " + when, kSingle); })});
      });
    }));
  } else {
    // The empty share keeps the status and the button at the right end, as the failure text does
    // in the other branch.
    row.push_back(Flexed(1, fillSpace));
  }
  if (busy) {
    row.push_back(Rigid([](Gtx& g) { return pill(g, "刷新中…", colTextSub, colSoft); }));
  } else if (load.loadErr.empty() && load.loadedAt != ui::Time{}) {
    // A default loadedAt means no refresh has succeeded yet, and then no time is shown; formatting
    // it would give a time of day from the clock's epoch.
    std::string t = "更新于 " + clockText(load.loadedAt);
    row.push_back(Rigid([t](Gtx& g) { return label(g, kSmall, colTextMuted, t, kSingle); }));
  }
  row.push_back(gap(10));
  row.push_back(Rigid([this](Gtx& g) {
    return btns.refresh.layout(g, animations, "刷新", ButtonKind::Secondary);
  }));
  return Flex{Axis::Horizontal, Align::Middle}.layout(gtx, row);
}

Dims App::needSignIn(Gtx& gtx) {
  Gtx g = gtx;
  // The minimum is dropped before the maximum is lowered: the card can shrink to its text, and a
  // caller's minimum above 420 dp cannot contradict the new limit.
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
