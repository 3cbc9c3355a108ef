// The sign-in page: its actions and its layout.
#include "window/pages/signin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "center/state.h"
#include "center/wrenly.h"
#include "os/base/textfmt.h"
#include "window/ime.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

SignInPage::SignInPage(PageContext& ctx) : Page(ctx) {
  passEd.setMask("•");
  for (ui::Editor* e : {&userEd, &passEd, &phoneEd, &codeEd}) {
    e->setSingleLine(true);
    e->setLatinOnly(true);
  }
}

// Whether a new code may be requested at `now`, and if not, the whole seconds left of the 60 s
// wait. Elapsed time is cut to whole seconds: 12.7 s after sending, 60 - 12 leaves 48. The count
// therefore starts at 60, reads 1 during the last second, and sending opens at exactly 60 s.
SignInPage::Resend SignInPage::canResend(ui::Time now) const {
  // A zero time means no code has been sent yet, so there is nothing to wait for.
  if (smsSent == ui::Time{}) return {true, 0};
  int left = 60 - static_cast<int>(secondsBetween(smsSent, now));
  if (left > 0) return {false, left};
  return {true, 0};
}

// The caller holds the window state lock, which guards both messages. The account name and phone
// number stay in the form; only the password and the code are cleared, on the GUI thread because
// they live in native editors.
void SignInPage::resetLocked() {
  errMsg.clear();
  smsTip.clear();
  // Secrets of the last sign-in do not wait in the form for the next user.
  ctx_.onGui([this] {
    passEd.setText("");
    codeEd.setText("");
  });
}

// --- actions -----------------------------------------------------------------------

static bool hasNonASCII(const std::string& s) {
  // The bytes are read as unsigned: where `char` is signed, bytes of a UTF-8 multibyte character
  // would be negative and the test would miss them.
  for (unsigned char c : s) {
    if (c > 0x7F) return true;
  }
  return false;
}

// Takes the frame's input in a fixed order: focus, tabs, toggles, the code button, then
// submission. The lock is held only in short blocks, because `sendSms` and `submit` take the same
// non-recursive mutex themselves and would deadlock if called under it.
void SignInPage::handleClicks() {
  bool focused = userEd.focused() || passEd.focused() || phoneEd.focused() || codeEd.focused();
  // Acts only when focus enters or leaves the form as a whole. Moving from one of the four fields
  // to another changes nothing, so the input method is not engaged again.
  if (focused != imeWasFocused) {
    imeWasFocused = focused;
    if (focused) {
      engageASCII();
    } else {
      releaseASCII();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (tabBtn[i].clicked()) {
      std::lock_guard<std::mutex> l(ctx_.lock());
      mode = i == 0 ? SignInMode::Password : SignInMode::Sms;
      // Both messages belong to the form being left. The editors' text is kept, so switching back
      // finds it as it was.
      errMsg.clear();
      smsTip.clear();
    }
  }
  if (rememberBtn.clicked()) {
    // `remember` is also read by the sign-in task on another thread, hence the lock.
    std::lock_guard<std::mutex> l(ctx_.lock());
    remember = !remember;
  }
  if (eyeBtn.clicked()) {
    showPass = !showPass;
    passEd.setMask(showPass ? "" : "•");
  }
  if (installLink.clicked()) ctx_.open(PageId::Install);
  if (sendBtn.clicked()) {
    bool can;
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      // `smsBusy` covers the time while a request is under way, and `canResend` the 60 s after one
      // succeeds. Either alone would let a second press through.
      can = !smsBusy && canResend(ctx_.anim().now()).ok;
    }
    if (can) sendSms();
  }
  // Enter in the form's last field submits it as the button does; in the
  // account field it moves on to the password. An Enter that picks an input
  // method's candidate never reaches here (the editor drops it).
  bool sms;
  bool idle;
  {
    // Read after the tab clicks above, so a tab pressed in this frame already decides which
    // field's Enter counts. `submit` must run without the lock, so copies are taken.
    std::lock_guard<std::mutex> l(ctx_.lock());
    idle = !busy;
    sms = mode == SignInMode::Sms;
  }
  if (userEd.takeEnter()) passEd.focus();
  // The Enter keys and the button are read into variables before anything is decided, so no
  // short-circuit skips one of the calls.
  bool enterPass = passEd.takeEnter(), enterPhone = phoneEd.takeEnter();
  bool enterCode = codeEd.takeEnter();
  if (enterPhone) codeEd.focus();
  // Only the visible form's last field may submit; an Enter reported by the hidden form's field is
  // ignored.
  bool enter = sms ? enterCode : enterPass;
  bool clicked = submitBtn.clicked();
  // While a sign-in is running neither way of submitting starts a second one.
  if ((clicked || enter) && idle) submit();
}

// Checks the form under the lock, then signs in on a task in two steps: the account center gives
// an API key, and the center exchanges that key for a session. Call it without the lock and only
// while `busy` is false, as `handleClicks` does.
void SignInPage::submit() {
  SignInPage& L = *this;
  SignInMode m;
  std::string a, b;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    L.errMsg.clear();
    // Set before the checks, so each early return has to clear it again. The lock is held
    // throughout, so layout never draws the busy state for a form that was refused.
    L.busy = true;
    m = L.mode;
    if (m == SignInMode::Password) {
      // Blanks around the account name are dropped, so " bob " signs in as "bob". A password made
      // only of blanks is not empty and passes the next check.
      a = trimSpace(L.userEd.text());
      b = L.passEd.text();  // a password may begin or end with a blank
      if (a.empty() || b.empty()) {
        L.busy = false;
        L.errMsg = "请输入账号和密码";
        return;
      }
      if (hasNonASCII(a) || hasNonASCII(b)) {
        L.busy = false;
        L.errMsg = "账号或密码里混进了中文输入法的字符 —— 请切到英文输入法（按 Shift）重新输入";
        return;
      }
    } else {
      a = trimSpace(L.phoneEd.text());
      b = trimSpace(L.codeEd.text());
      if (a.empty() || b.empty()) {
        L.busy = false;
        L.errMsg = "请输入手机号和验证码";
        return;
      }
    }
  }
  // The mode and both texts are copied into the task. It never reads the editors, which belong to
  // the GUI thread, and a tab switched meanwhile does not change the request under way.
  ctx_.go([this, m, a, b] {
    const std::string& base = ctx_.opts().wrenly;
    // Both network calls run without the lock; holding it would stop layout, and so the window,
    // until the server answered.
    auto lr =
        m == SignInMode::Password ? WrenlyLoginPassword(base, a, b) : WrenlyLoginSms(base, a, b);
    // When this first step fails the fields keep their text, so the user can correct a typing
    // error and try again.
    if (!lr) {
      {
        std::lock_guard<std::mutex> l(ctx_.lock());
        busy = false;
        errMsg = lr.error().msg;
      }
      ctx_.requestFrame();
      return;
    }
    auto s = exchangeForCenterSession(CenterBase(ctx_.opts().center), lr->APIKey, lr->User.ID,
                                      lr->User.Name);
    {
      // `busy` and the outcome change under one hold of the lock, so no frame shows an idle form
      // without its error or its new session.
      std::lock_guard<std::mutex> l(ctx_.lock());
      busy = false;
      // The account center took the code: it is spent either way.
      ctx_.onGui([this] {
        passEd.setText("");
        codeEd.setText("");
      });
      // A failed exchange also ends with cleared fields: the user has to enter the password again
      // or ask for a new code.
      if (!s) {
        errMsg = s.error().msg;
      } else {
        // `signedInLocked` expects the lock to be held. `remember` is read now, not at submission,
        // so ticking the box during the request still counts.
        ctx_.signedInLocked(*s, lr->APIKey, remember);
      }
    }
    ctx_.requestFrame();
  });
}

// Checks the number, then requests a code on a task. Call it without the lock; `handleClicks` has
// already checked that no request is running and the wait is over.
void SignInPage::sendSms() {
  std::string phone = trimSpace(phoneEd.text());
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    errMsg.clear();
    smsTip.clear();
    // The length is tested first, so `phone[0]` is never read from an empty string.
    if (phone.size() != 11 || phone[0] != '1') {
      errMsg = "请输入正确的手机号";
      return;
    }
    // Set in the same hold of the lock as the checks and before the task exists, so a press in the
    // next frame already finds it.
    smsBusy = true;
  }
  ctx_.go([this, phone] {
    auto st = WrenlySendSms(ctx_.opts().wrenly, phone);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      smsBusy = false;
      if (!st) {
        errMsg = st.error().msg;
      } else {
        // The wait starts when the request succeeds, on the same window clock that `canResend` is
        // given. A failure leaves `smsSent` alone, so the user can retry at once.
        smsSent = ctx_.anim().now();
        smsTip = "验证码已发送，请查看短信";
      }
    }
    ctx_.requestFrame();
  });
}

// --- layout -------------------------------------------------------------------------

namespace {

// Fakes a soft glow with six concentric discs, largest first. Each is translucent and lies over
// the ones before, so colour builds up towards the centre. Integer division gives the alphas: for
// `A` = 42 they are 7, 7, 8, 10, 14 and 21 from the outside in.
void glowCircle(Gtx& g, int cx, int cy, double r, Color c, int A) {
  static const double radii[] = {1, 0.86, 0.72, 0.58, 0.44, 0.30};
  const int alphas[] = {A / 6, A / 6, A / 5, A / 4, A / 3, A / 2};
  for (int i = 0; i < 6; ++i) {
    int rr = static_cast<int>(std::lround(r * radii[i]));
    Color cc = c;
    cc.a = static_cast<uint8_t>(alphas[i]);
    g.ops->circle({cx - rr, cy - rr, 2 * rr, 2 * rr}, cc);
  }
}

// A filler for a `Flexed` slot: it draws nothing and takes the minimum size it is handed.
Dims space(Gtx& g) { return {g.cs.min, 0}; }

}  // namespace

Dims SignInPage::layout(Gtx& gtx) {
  SignInPage& L = *this;
  Animations& anim = ctx_.anim();
  auto brand = [&](Gtx& g) {
    const int W = g.cs.max.w, H = g.cs.max.h;
    g.ops->fill({0, 0, W, H}, {}, colBrandBg);
    // The glows are centred on or beyond the pane's edges and reach well outside it; without the
    // clip they would paint over the form beside it.
    g.ops->pushClip({0, 0, W, H}, {});
    double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(anim.now().time_since_epoch())
            .count());
    const float px = g.metric.pxPerDp;
    auto drift = [px](double atMs) {
      // A sine with an amplitude of 10 dp. One full swing takes 2π × 2600 ms, about 16.3 s.
      return static_cast<int>(std::lround(10 * std::sin(atMs / 2600) * px));
    };
    double s = std::sin(ms / 2600);
    int d = drift(ms);
    // The second glow moves against the first: `d2` is `d` with its sign turned, as `lround`
    // rounds both directions alike.
    int d2 = static_cast<int>(std::lround(-10 * s * g.metric.pxPerDp));
    glowCircle(g, W + d, static_cast<int>(0.5 * d - H / 5.0), 0.75 * W, colAccent, 42);
    glowCircle(g, static_cast<int>(0.5 * d2 + 0.15 * W), static_cast<int>(1.05 * H + d2), 0.45 * W,
               colAccent, 24);
    g.ops->popClip();
    // The glows sit on whole pixels: the next frame is due when they move by
    // one, not 30 times a second.
    int wait = 10;
    while (wait < 1000 && drift(ms + wait) == d && -drift(ms + wait) == d2) wait += 10;
    anim.frameAfter(std::chrono::milliseconds(wait));

    auto step = [](const char* no, const char* title, const char* desc) {
      return Rigid([=](Gtx& g1) {
        return Flex{Axis::Horizontal, Align::Start}.layout(
            g1, {Rigid([=](Gtx& g2) {
                   return Inset{1, 0, 0, 0}.layout(g2, [=](Gtx& g3) {
                     int sz = g3.dp(24);
                     g3.ops->circle({0, 0, sz, sz}, ui::rgba(0x2F66F6, 51));
                     Gtx g4 = g3;
                     // Equal minimum and maximum make the centring area exactly the disc. The
                     // change is made on a copy, so the caller's constraints stay as they were.
                     g4.cs.min = g4.cs.max = {sz, sz};
                     ui::Centered(
                         g4, [=](Gtx& g5) { return txtW(g5, 600, 12, colOnAccent, no, kSingle); });
                     return Dims{{sz, sz}, 0};
                   });
                 }),
                 gap(12), Flexed(1, [=](Gtx& g2) {
                   g2.cs.min.w = 0;
                   return Flex{Axis::Vertical}.layout(
                       g2,
                       {Rigid([=](Gtx& g3) { return txtW(g3, 500, 13, colOnAccent, title); }),
                        gap(3), Rigid([=](Gtx& g3) {
                          return txt(g3, 11, colBrandMuted, desc, {false, 2, ui::TextAlign::Start});
                        })});
                 })});
      });
    };

    Inset::all(46).layout(g, [&](Gtx& g1) {
      // Makes the column fill the whole inset area, so the two `space` children share the spare
      // height and hold the footer at the bottom.
      g1.cs.min = g1.cs.max;
      return Flex{Axis::Vertical}.layout(
          g1,
          {Rigid([](Gtx& g2) {
             return Flex{Axis::Horizontal, Align::Middle}.layout(
                 g2,
                 {Rigid([](Gtx& g3) {
                    int sz = g3.dp(42);
                    g3.ops->fill({0, 0, sz, sz}, ui::Radii::all(float(g3.dp(12))), colAccent);
                    Gtx g4 = g3;
                    g4.cs.min = g4.cs.max = {sz, sz};
                    ui::Centered(
                        g4, [](Gtx& g5) { return txtW(g5, 700, 21, colOnAccent, "青", kSingle); });
                    return Dims{{sz, sz}, 0};
                  }),
                  gap(12), Rigid([](Gtx& g3) {
                    return Flex{Axis::Vertical}.layout(
                        g3, {Rigid([](Gtx& g4) {
                               return txtW(g4, 600, 19, colOnAccent, "青穹", kSingle);
                             }),
                             Rigid([](Gtx& g4) {
                               return txt(g4, 11, colBrandMuted, "闲置显卡 · 共享变现", kSingle);
                             })});
                  })});
           }),
           Flexed(1, space),
           Rigid([](Gtx& g2) { return txtW(g2, 600, 27, colOnAccent, "把闲置的显卡接进来，"); }),
           gap(4),
           Rigid([](Gtx& g2) { return txtW(g2, 600, 27, colOnAccent, "换成一个随时可调的模型"); }),
           gap(16), Rigid([](Gtx& g2) {
             return txt(g2, 12, colBrandMuted,
                        "你出设备，平台出通路 —— 装一个软件，机器就开始赚。");
           }),
           gap(40),
           Rigid([](Gtx& g2) { return txtW(g2, 500, 12, colOnAccent, "装上之后，这台电脑会："); }),
           gap(18), step("1", "自动装好环境与镜像", "不用你手动装 Docker，脚本会处理"), gap(16),
           step("2", "接进平台，可被调用", "它会连上服务器，你能在「我的设备」里看到它"), gap(16),
           step("3", "随时可关、可卸", "宿主机上只多一个容器，不装任何服务"), Flexed(1, space),
           Rigid([](Gtx& g2) {
             int w = g2.cs.max.w, h = g2.dp(1);
             g2.ops->fill({0, 0, w, h}, {}, ui::rgba(0xFFFFFF, 31));
             return Dims{{w, h}, 0};
           }),
           gap(16), Rigid([](Gtx& g2) {
             return txt(g2, 11, colBrandMuted, "和啾啾坊、啾啾助理是同一个账号，余额通用。");
           })});
    });
    return Dims{{W, H}, 0};
  };

  // A captioned text field as a flex child. The editor is captured by reference and must outlive
  // the layout pass, which the page's member editors do. The caption doubles as the accessible
  // name, since the drawn text is not tied to the editor.
  auto field = [this](const char* caption, ui::Editor& ed, const char* hint) {
    return Rigid([this, caption, &ed, hint](Gtx& g) {
      return Flex{Axis::Vertical}.layout(
          g, {Rigid([=](Gtx& g1) { return txtW(g1, 500, 11, colTextSub, caption, kSingle); }),
              gap(6), Rigid([this, &ed, hint, caption](Gtx& g1) {
                ed.setAccessibleName(caption);
                return boxFor(g1, ed, [this, &ed, hint](Gtx& g2) {
                  return editorField(g2, ctx_.theme(), ed, hint);
                });
              })});
    });
  };

  auto tabs = [&](Gtx& g) {
    auto tab = [&](int i, const char* text) {
      return Flexed(1, [&, i, text](Gtx& g1) {
        // Index 0 is the password form and 1 the code form, the same mapping `handleClicks` uses
        // for `tabBtn`.
        bool sel = (L.mode == SignInMode::Password ? 0 : 1) == i;
        Color fill = sel ? colCard : colNone;
        Color border = sel ? colBorder : colNone;
        Color tc = sel ? colText : (L.tabBtn[i].area.hovered() ? colText : colTextSub);
        ui::Access node{ui::Role::Tab,
                        text,
                        sel ? ui::state::kSelected : uint16_t{0},
                        -1,
                        nullptr,
                        static_cast<float>(g1.dp(7))};
        return ui::Control(g1, L.tabBtn[i].area, node, [&](Gtx& g2) {
          g2.cs.min.w = g2.cs.max.w;
          return panel(
              g2,
              [&](Gtx& g3) {
                return Inset{8, 8, 0, 0}.layout(g3, [&](Gtx& g4) {
                  g4.cs.min.w = g4.cs.max.w;
                  return txtW(g4, sel ? 500 : 400, 13, tc, text, {true, 0, ui::TextAlign::Middle});
                });
              },
              7, 0, fill, border);
        });
      });
    };
    g.cs.min.w = g.cs.max.w;
    return ui::Semantics(g, {ui::Role::TabList, "登录方式"}, [&](Gtx& gs) {
      return panel(
          gs,
          [&](Gtx& g1) {
            return Flex{Axis::Horizontal, Align::Start}.layout(
                g1, {tab(0, "密码登录"), tab(1, "手机验证码")});
          },
          10, 3, colSoft, colNone);
    });
  };

  // The password row is built by hand instead of through `field`, because the show/hide button
  // shares the box with the editor.
  auto passwordForm = [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {field("账号 / 用户名", L.userEd, "啾啾账号"), gap(12),
            Rigid([](Gtx& g1) { return txtW(g1, 500, 11, colTextSub, "密码", kSingle); }), gap(6),
            Rigid([&](Gtx& g1) {
              return boxFor(g1, L.passEd, [&](Gtx& g2) {
                return Flex{Axis::Horizontal, Align::Middle}.layout(
                    g2, {Flexed(1,
                                [&](Gtx& g3) {
                                  L.passEd.setAccessibleName("密码");
                                  return editorField(g3, ctx_.theme(), L.passEd, "请输入登录密码");
                                }),
                         Rigid([&](Gtx& g3) {
                           return L.eyeBtn.layout(g3, anim, L.showPass ? "隐藏" : "显示",
                                                  ButtonKind::Ghost, ButtonSize::Small);
                         })});
              });
            })});
  };

  auto smsForm = [&](Gtx& g) {
    auto rs = L.canResend(anim.now());
    if (!rs.ok) {
      // The countdown's next second.
      double since = secondsBetween(L.smsSent, anim.now());
      // Milliseconds until the shown number changes, so the countdown costs one frame a second. At
      // 12.3 s elapsed, ceil gives 13 and the wait is 700 ms. At exactly 13 s the added 0.001
      // lifts ceil to 14, giving 1000 ms instead of 0; the clamp keeps rounding from asking for a
      // frame at once.
      auto toNext = static_cast<int>(1000 * (std::ceil(since + 1e-3) - since));
      anim.frameAfter(std::chrono::milliseconds(std::clamp(toNext, 10, 1000)));
    }
    // A request under way takes precedence over the countdown, and the button stays drawn in all
    // three states; `handleClicks` is what refuses a press.
    std::string sendLabel = L.smsBusy ? "发送中…"
                            : rs.ok   ? "获取验证码"
                                      : fmt::format("{}s 后重发", rs.left);
    std::vector<ui::FlexChild> col{
        field("手机号", L.phoneEd, "11 位手机号"), gap(12),
        Rigid([](Gtx& g1) { return txt(g1, 11, colTextSub, "验证码", kSingle); }), gap(5),
        Rigid([&, sendLabel](Gtx& g1) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g1, {Flexed(1,
                          [&](Gtx& g2) {
                            g2.cs.min.w = 0;
                            return boxFor(g2, L.codeEd, [&](Gtx& g3) {
                              L.codeEd.setAccessibleName("验证码");
                              return editorField(g3, ctx_.theme(), L.codeEd, "6 位数字");
                            });
                          }),
                   gap(8), Rigid([&, sendLabel](Gtx& g2) {
                     return L.sendBtn.layout(g2, anim, sendLabel, ButtonKind::Secondary);
                   })});
        })};
    if (!L.smsTip.empty()) {
      col.push_back(gap(8));
      col.push_back(Rigid([&](Gtx& g1) { return txt(g1, 10, colGreen, L.smsTip); }));
    }
    return Flex{Axis::Vertical}.layout(g, col);
  };

  auto remember = [&](Gtx& g) {
    ui::Access node{ui::Role::CheckBox,
                    "记住我（7 天内免登录）",
                    L.remember ? ui::state::kChecked : uint16_t{0},
                    -1,
                    nullptr,
                    0};
    return ui::Control(g, L.rememberBtn.area, node, [&](Gtx& g1) {
      return Flex{Axis::Horizontal, Align::Middle}.layout(
          g1, {Rigid([&](Gtx& g2) {
                 int sz = g2.dp(16) - 2;
                 float r = static_cast<float>(g2.dp(5));
                 if (L.remember) {
                   g2.ops->fill({0, 0, sz, sz}, ui::Radii::all(r), colAccent);
                   g2.ops->stroke({0, 0, sz, sz}, ui::Radii::all(r), float(g2.dp(1)), colAccent);
                   auto f = static_cast<float>(sz);
                   // The tick's corners are fractions of the box, so it scales with it: for a 14
                   // pixel box they fall near (3.1, 7.7), (5.9, 10.1) and (10.9, 4.2).
                   g2.ops->polyline(
                       {{0.22f * f, 0.55f * f}, {0.42f * f, 0.72f * f}, {0.78f * f, 0.30f * f}},
                       static_cast<float>(g2.dp(2)), colOnAccent);
                 } else {
                   g2.ops->fill({0, 0, sz, sz}, ui::Radii::all(r), colCard);
                   g2.ops->stroke({0, 0, sz, sz}, ui::Radii::all(r), float(g2.dp(1)),
                                  L.rememberBtn.area.hovered() ? colAccent : colBorder);
                 }
                 return Dims{{sz, sz}, 0};
               }),
               gap(8), Rigid([](Gtx& g2) {
                 return txt(g2, 11, colTextSub, "记住我（7 天内免登录）", kSingle);
               })});
    });
  };

  auto orLine = [](Gtx& g) {
    auto line = [](Gtx& g1) {
      int w = g1.cs.max.w, h = g1.dp(1);
      g1.ops->fill({0, 0, w, h}, {}, colBorder);
      return Dims{{w, h}, 0};
    };
    return Flex{Axis::Horizontal, Align::Middle}.layout(
        g, {Flexed(1, line), Rigid([](Gtx& g1) {
              return Inset{0, 0, 10, 10}.layout(
                  g1, [](Gtx& g2) { return txt(g2, 10, colTextMuted, "或者", kSingle); });
            }),
            Flexed(1, line)});
  };

  auto form = [&](Gtx& g) {
    const int W = g.cs.max.w, H = g.cs.max.h;
    g.ops->fill({0, 0, W, H}, {}, colCard);
    // The form is centred as it stands without an error, so an error that
    // appears moves none of the controls above it; what follows it moves down.
    const int cw = std::min(W, g.dp(370));
    // Builds the whole form and returns its size. It runs twice a frame, first without the error
    // to measure and then with it to draw, so both passes must stay alike in everything above the
    // error.
    auto column = [&](Gtx& g2, bool withErr) {
      g2.cs.min.w = g2.cs.max.w = cw;
      g2.cs.min.h = 0;
      std::vector<ui::FlexChild> col{
          Rigid([](Gtx& g3) { return txtW(g3, 600, 22, colText, "登录", kSingle); }),
          gap(8),
          Rigid([](Gtx& g3) {
            return txt(g3, 11, colTextMuted, "登录后可管理设备、查看收益；不登录也能装机。");
          }),
          gap(32),
          Rigid(tabs),
          gap(20),
          Rigid([&](Gtx& g3) {
            // Only the current mode's fields are laid out; the other form's editors keep their
            // text meanwhile.
            return L.mode == SignInMode::Password ? passwordForm(g3) : smsForm(g3);
          }),
          gap(20),
          Rigid(remember)};
      if (withErr && !L.errMsg.empty()) {
        col.push_back(gap(16));
        col.push_back(Rigid([&](Gtx& g3) {
          g3.cs.min.w = g3.cs.max.w;
          return panel(
              g3,
              [&](Gtx& g4) {
                return ui::Semantics(
                    g4, {ui::Role::Alert, L.errMsg, ui::state::kLive}, [&](Gtx& g5) {
                      return txt(g5, 11, colRed, L.errMsg, {false, 3, ui::TextAlign::Start});
                    });
              },
              8, 11, colRedSoft, colNone);
        }));
      }
      col.push_back(gap(24));
      col.push_back(Rigid([&](Gtx& g3) {
        // The button is disabled while a sign-in runs. That does not stop the Enter key, which the
        // `idle` test in `handleClicks` covers.
        return L.submitBtn.layoutWide(g3, anim, L.busy ? "登录中…" : "登录", !L.busy);
      }));
      col.push_back(gap(24));
      col.push_back(Rigid(orLine));
      col.push_back(gap(24));
      col.push_back(Rigid([&](Gtx& g3) {
        g3.cs.min.w = g3.cs.max.w;
        return ui::Centered(g3, [&](Gtx& g4) {
          return L.installLink.layout(g4, anim, "不登录，直接装这台机器 →", ButtonKind::Ghost);
        });
      }));
      col.push_back(gap(20));
      col.push_back(Rigid([](Gtx& g3) {
        return txt(g3, 11, colTextSub, "密码只发给啾啾账号中心，本软件不保存、不转发。",
                   {false, 2, ui::TextAlign::Start});
      }));
      return Flex{Axis::Vertical}.layout(g2, col);
    };
    int top = 0;
    {
      Gtx probe = g;
      // The measuring pass records its drawing and drops the recording, so only its size is used.
      // Without this the form would be painted twice.
      auto m = probe.ops->record();
      Dims bare = column(probe, false);
      (void)m.stop();
      // With a pane 800 high and a bare form of 600 the top is 100. A form taller than the pane
      // starts at 0, so its heading stays visible.
      top = std::max(0, (H - bare.size.h) / 2);
    }
    Gtx g1 = g;
    g1.cs.max.h = std::max(0, H - top);
    // The column is drawn from its own origin into a recording, which is then placed: in a pane
    // 800 wide with a 370 wide form it starts at x = 215.
    auto m = g1.ops->record();
    column(g1, true);
    ui::Offset(g, {(W - cw) / 2, top}, m.stop());
    return Dims{{W, H}, 0};
  };

  // The brand pane gets 46% of the width and the form 54%; stretching gives both the full height.
  return Flex{Axis::Horizontal, Align::Stretch}.layout(gtx,
                                                       {Flexed(0.46f, brand), Flexed(0.54f, form)});
}

}  // namespace kestrune
