// The keys page.
#include "window/pages/keys.h"

#include <algorithm>

#include "os/base/textfmt.h"
#include "window/kit/code_block.h"
#include "window/kit/table.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

namespace {

// Draws nothing and reports its minimum size as its own, so as a Flexed child it takes the
// leftover width and pushes what follows to the right edge.
Dims fillSpace(Gtx& g) { return {g.cs.min, 0}; }

// A red note under the control whose action failed.
Dims errorNote(Gtx& gtx, const std::string& msg) {
  return Inset{10, 0, 0, 0}.layout(gtx, [&](Gtx& g) {
    // Raising the minimum to the maximum makes the red panel span the card instead of shrinking to
    // its text.
    g.cs.min.w = g.cs.max.w;
    return panel(
        g, [&](Gtx& g1) { return txt(g1, 11, colRed, msg); }, 8, 10, colRedSoft, colNone);
  });
}

}  // namespace

// Turns the account's keys into table rows in the same order, leaving out the "supply" and "serve"
// kinds; every other kind reads as "调用". Only the prefix is carried, so a key "abc" + secret shows
// as "abc…", and a set RevokedAt alone decides the status text.
std::vector<KeyLine> listedKeys(const std::vector<Key>& keys) {
  std::vector<KeyLine> out;
  for (const Key& k : keys) {
    if (k.Kind == "supply" || k.Kind == "serve") continue;
    bool revoked = k.RevokedAt.has_value();
    out.push_back(
        {revoked, "调用", orDash(k.Name), k.Prefix + "…", revoked ? "已吊销" : "生效中", k.ID});
  }
  return out;
}

Dims keyRow(Gtx& gtx, const KeyLine& k, const Widget& action) {
  // The returned widget holds the style and the string by reference, so both must outlive the
  // tableRowOf call: pass named objects, not temporaries. The colour is held by value because the
  // conditional below may yield a temporary.
  auto text = [](const TextStyle& st, Color c, const std::string& s) {
    return [&st, c, &s](Gtx& g) { return label(g, st, c, s, kSingle); };
  };
  return tableRowOf(gtx,
                    {{0.9f, k.type, text(kBody, colTextSub, k.type)},
                     {2.0f, k.name, text(kBody, k.revoked ? colTextMuted : colText, k.name)},
                     {1.6f, k.prefix, text(kCode, colTextMuted, k.prefix)},
                     {1.0f, k.status,
                      [&](Gtx& g) {
                        // Works on a copy because the return below still needs the column's own
                        // minimum width: a pill 48 wide in a column of 100 reports 100.
                        Gtx g1 = g;
                        g1.cs.min = {0, 0};  // the pill hugs its text
                        Dims d = k.revoked ? pill(g1, k.status, colTextSub, colSoft)
                                           : pill(g1, k.status, colGreen, colGreenSoft);
                        // The column keeps its share, so the next one starts
                        // under its header.
                        return Dims{{std::max(d.size.w, g.cs.min.w), d.size.h}, d.baseline};
                      }},
                     {0.8f, "",
                      [&](Gtx& g) {
                        // A revoked key comes with no action; the blank cell still takes the
                        // column's minimum size.
                        if (!action) return Dims{g.cs.min, 0};
                        // The button at the right edge, under its header.
                        g.cs.min.h = 0;
                        return Flex{Axis::Horizontal, Align::Middle}.layout(
                            g, {Flexed(1, fillSpace), Rigid(action)});
                      }}},
                    ui::Inset::all(8));
}

KeysPage::KeysPage(PageContext& ctx) : Page(ctx) { nameEd.setSingleLine(true); }

// The caller must hold the window state lock: handleClicks takes it first, and layout calls this
// without taking it. While the token is unchanged it returns at once, so calling it on each frame
// costs little. The name field is cleared through onGui rather than here, under the lock.
void KeysPage::forgetForeignLocked() {
  std::string tok = ctx_.token();
  if (tok == seenToken_) return;
  // Another session (or none): nothing of the last one's keys stays on screen.
  seenToken_ = tok;
  created.reset();
  createdName.clear();
  createdFor.clear();
  createErr.clear();
  confirming.reset();
  revokeErr.clear();
  ctx_.onGui([this] { nameEd.setText(""); });
}

// --- actions ---------------------------------------------------------------------

void KeysPage::createKey() {
  // Trimmed first, so a name made only of spaces counts as empty.
  std::string name = trimSpace(nameEd.text());
  std::string token;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    token = ctx_.token();
    createErr.clear();
    // The missing session is reported before the missing name; with both absent only the sign-in
    // message shows.
    if (token.empty()) {
      createErr = "生成钥匙要先登录账号";
    } else if (name.empty()) {
      createErr = "先给钥匙起个名字（比如用在哪个程序上），以后吊销时认得出来";
    } else {
      // Set under the lock before the task is queued. handleClicks tests this flag before calling
      // here, which is what keeps a second press from asking for a second key.
      createBusy = true;
    }
  }
  // Asked for before the early return too, so that a refusal just written to createErr gets drawn.
  ctx_.requestFrame();
  if (token.empty() || name.empty()) return;
  ctx_.go([this, token, name] {
    Client c = ctx_.centerClient();
    // The request carries the token read at the click, not the one current when the task runs, so
    // the key goes to the session that asked for it.
    c.Token = token;
    // The call runs without the lock; holding it here would block the GUI thread for as long as
    // the center takes to answer.
    auto r = c.CreateKey("client", name);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      // Cleared before the outcome is looked at, so the button works again on each path, a changed
      // session included.
      createBusy = false;
      if (ctx_.token() != token) {
        // Signed out (or in as someone else) meanwhile: the key is not theirs.
      } else if (!r) {
        createErr = "生成失败：" + r.error().msg;
      } else if (r->Key.empty()) {
        createErr = "生成失败：中心没有返回钥匙";
      } else {
        // The full key is kept only here; the table has just its prefix. Once this is reset the
        // page cannot show the key again.
        created = std::move(*r);
        createdName = name;
        createdFor = token;
        // Otherwise the time of the previous key's copy would carry over to the new key's code
        // block.
        copiedAt = {};
        ctx_.onGui([this] { nameEd.setText(""); });
      }
    }
    ctx_.requestFrame();
    if (r) ctx_.refresh();  // the list shows the new key's row
  });
}

void KeysPage::revokeConfirmed() {
  std::string token;
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    // Checked again because handleClicks released the lock before calling: the dialog may have
    // gone since, or a revoke may already be running.
    if (!confirming || revokeBusy) return;
    token = ctx_.token();
    id = confirming->id;
    revokeBusy = true;
    revokeErr.clear();
  }
  ctx_.requestFrame();
  ctx_.go([this, token, id] {
    Client c = ctx_.centerClient();
    c.Token = token;
    auto st = c.RevokeKey(id);
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      revokeBusy = false;
      if (!st) {
        revokeErr = "吊销失败：" + st.error().msg;  // the dialog stays, with the reason
      } else if (confirming && confirming->id == id) {
        confirming.reset();
      }
    }
    ctx_.requestFrame();
    if (st) ctx_.refresh();
  });
}

// --- clicks ----------------------------------------------------------------------

void KeysPage::handleClicks() {
  // Copied out under the lock and used after its release, since revokeConfirmed locks the same
  // mutex, which is not recursive.
  bool dialog, busy;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    // Comes before the dialog is read, so a confirmation opened in an earlier session cannot be
    // acted on in this one.
    forgetForeignLocked();
    dialog = confirming.has_value();
    busy = revokeBusy;
  }
  if (dialog) {
    // The dialog is modal: what lies under it takes no clicks.
    if (confirmBtn.clicked() && !busy) revokeConfirmed();
    // While a revoke is running, cancelling is ignored and the dialog stays to show the result.
    if ((cancelBtn.clicked() || scrim.clicked()) && !busy) {
      std::lock_guard<std::mutex> l(ctx_.lock());
      confirming.reset();
      revokeErr.clear();
    }
    (void)revokeBtns.takeClicked();
    (void)createBtn.clicked();
    (void)copyBtn.clicked();
    (void)dismissBtn.clicked();
    return;
  }
  std::string id = revokeBtns.takeClicked();
  if (!id.empty()) {
    std::lock_guard<std::mutex> l(ctx_.lock());
    // The row the button was drawn for, looked up afresh by its ID.
    for (const KeyLine& k : listedKeys(ctx_.dashboard().keys)) {
      // A refresh may have removed or revoked the key since its button was drawn; then no dialog
      // opens. The row is stored as a copy, so later refreshes of the list leave the dialog's text
      // alone.
      if (std::to_string(k.id) == id && !k.revoked) {
        confirming = k;
        revokeErr.clear();
      }
    }
  }
  if (createBtn.clicked()) {
    bool b;
    {
      std::lock_guard<std::mutex> l(ctx_.lock());
      b = createBusy;
    }
    if (!b) createKey();
  }
  bool copy = copyBtn.clicked();
  std::string full;
  {
    std::lock_guard<std::mutex> l(ctx_.lock());
    // Handled before the copy: if both were clicked in one frame, the key is gone and nothing is
    // copied.
    if (dismissBtn.clicked()) {
      created.reset();
      createdName.clear();
      createdFor.clear();
    }
    if (copy && created) {
      full = created->Key;
      copiedAt = ctx_.anim().now();
    }
  }
  // Uses the local copy, after the lock is released.
  if (!full.empty()) copyForCodeBlock(ctx_, full);
}

// --- layout ----------------------------------------------------------------------

Dims KeysPage::createdPanel(Gtx& gtx, const NewKey& k) {
  std::vector<ui::FlexChild> col{
      Rigid([&](Gtx& g) {
        return txtW(g, 600, 13, colText, "新钥匙「" + createdName + "」已生成", kSingle);
      }),
      gap(10),
      Rigid([&](Gtx& g) { return codeBlock(g, copyBtn, k.Key, copiedAt, ctx_.anim().now(), 8); }),
      // The center's own warning as it sends it; ours when it sends none.
      gap(10), Rigid([&](Gtx& g) {
        return txtW(g, 500, 12, colAmber, k.Warn.empty() ? kShownOnceWarning : k.Warn);
      })};
  col.push_back(gap(12));
  col.push_back(Rigid([this](Gtx& g) {
    return dismissBtn.layout(g, ctx_.anim(), "已保存，不再显示", ButtonKind::Secondary,
                             ButtonSize::Small);
  }));
  return Inset{14, 0, 0, 0}.layout(gtx, [&](Gtx& g) {
    g.cs.min.w = g.cs.max.w;
    return panel(
        g, [&](Gtx& g1) { return Flex{Axis::Vertical}.layout(g1, col); }, 10, 14, colAmberSoft,
        colNone);
  });
}

Dims KeysPage::createCard(Gtx& gtx) {
  const Theme& th = ctx_.theme();
  std::vector<ui::FlexChild> col{
      Rigid([](Gtx& g) {
        return sectionTitle(g, "生成「调用」钥匙", "程序用它调用平台的模型；按名称区分用途");
      }),
      flexDivider(), Rigid([&](Gtx& g) {
        return Flex{Axis::Horizontal, Align::Middle}.layout(
            g, {Rigid([](Gtx& g1) { return txt(g1, 12, colTextSub, "名称", kSingle); }), gap(10),
                Rigid([&](Gtx& g1) {
                  Gtx g2 = g1;
                  g2.cs.max.w = std::min(g2.cs.max.w, g2.dp(260));
                  // Minimum equal to maximum fixes the field at 260 dp, or the available width if
                  // less, whatever is typed.
                  g2.cs.min.w = g2.cs.max.w;
                  nameEd.setAccessibleName("钥匙名称");
                  return boxFor(g2, nameEd, [&](Gtx& g3) {
                    return editorField(g3, th, nameEd, "比如：我的脚本");
                  });
                }),
                gap(10), Rigid([this](Gtx& g1) {
                  return createBtn.layout(g1, ctx_.anim(), createBusy ? "生成中…" : "生成钥匙",
                                          ButtonKind::Primary);
                })});
      })};
  if (!createErr.empty()) {
    col.push_back(Rigid([this](Gtx& g) { return errorNote(g, createErr); }));
  }
  // Can appear together with the error above: createKey clears createErr but leaves the last
  // created key, so a failed second attempt does not take away a key not yet saved.
  if (created) {
    const NewKey& nk = *created;
    col.push_back(Rigid([this, &nk](Gtx& g) { return createdPanel(g, nk); }));
  }
  return card(gtx, [&](Gtx& g) {
    g.cs.min.w = g.cs.max.w;
    return Flex{Axis::Vertical}.layout(g, col);
  });
}

Dims KeysPage::keysCard(Gtx& gtx, const Dashboard& d, const std::vector<KeyLine>& lines) {
  return card(gtx, [&](Gtx& g1) {
    g1.cs.min.w = g1.cs.max.w;
    std::vector<ui::FlexChild> col{
        Rigid([](Gtx& g2) {
          return sectionTitle(g2, "我的钥匙", "「调用」钥匙给你的程序或别人用平台的模型");
        }),
        flexDivider(), Rigid([&d](Gtx& g2) { return listStaleNotice(g2, d); }), Rigid([](Gtx& g2) {
          return tableHead(g2, {{"类型", 0.9f},
                                {"名称", 2.0f},
                                {"前缀", 1.6f},
                                {"状态", 1.0f},
                                {"操作", 0.8f, true}});
        })};
    for (const KeyLine& k : lines) {
      Widget action;
      if (!k.revoked) {
        // Buttons are keyed by the key's ID as text, the same string handleClicks gets from
        // takeClicked and compares, so a click follows its key even if rows shift.
        Button& b = revokeBtns.at(std::to_string(k.id));
        action = [this, &b](Gtx& g) {
          return b.layout(g, ctx_.anim(), "吊销", ButtonKind::Danger, ButtonSize::Small);
        };
      }
      col.push_back(Rigid([&k, action](Gtx& g2) { return keyRow(g2, k, action); }));
    }
    if (d.keys.empty()) {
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
}

// Reads shared state without locking, so the caller must already hold the window state lock;
// taking it again in here or in the cards would deadlock.
Dims KeysPage::layout(Gtx& gtx) {
  forgetForeignLocked();
  const Dashboard& d = ctx_.dashboard();
  const std::vector<Key>& keys = d.keys;
  std::vector<KeyLine> lines = listedKeys(keys);
  revokeBtns.sweep();
  // Two items: 0 is the create card, 1 the key table with a gap of 16 above it.
  return ui::List(gtx, scroll, 2, [&](Gtx& g, int i) {
    g.cs.min.w = g.cs.max.w;
    if (i == 0) return createCard(g);
    return Inset{16, 0, 0, 0}.layout(g, [&](Gtx& g1) {
      g1.cs.min.w = g1.cs.max.w;
      return keysCard(g1, d, lines);
    });
  });
}

// --- the revoke dialog -------------------------------------------------------------

void KeysPage::escape() {
  // The dialog first; with none, the card that shows a new key in full.
  std::lock_guard<std::mutex> l(ctx_.lock());
  if (confirming) {
    // Queues a click instead of closing directly, so Escape goes through handleClicks and its
    // rules: during a running revoke it does nothing.
    cancelBtn.area.queueClick();
  } else if (created) {
    dismissBtn.area.queueClick();
  }
}

// Like layout, runs with the window state lock already held by the caller.
void KeysPage::overlay(Gtx& gtx) {
  if (!confirming) return;
  const KeyLine& k = *confirming;
  modalCard(gtx, scrim, 460, "吊销这把钥匙？", [&](Gtx& g2) {
    std::vector<ui::FlexChild> col{
        Rigid([](Gtx& g3) { return txtW(g3, 600, 15, colText, "吊销这把钥匙？", kSingle); }),
        gap(8), Rigid([&](Gtx& g3) {
          return txt(g3, 12, colTextSub,
                     "「" + k.name + "」（" + k.prefix +
                         "）吊销后马上失效，用它调用平台的程序都会失败。吊销不能撤回。");
        })};
    // After a failure the dialog stays open with the reason and the confirm button works again; a
    // new try clears this text first.
    if (!revokeErr.empty()) {
      col.push_back(Rigid([this](Gtx& g3) { return errorNote(g3, revokeErr); }));
    }
    col.push_back(gap(16));
    col.push_back(Rigid([this](Gtx& g3) {
      return Flex{Axis::Horizontal, Align::Middle}.layout(
          g3, {Flexed(1, fillSpace), Rigid([this](Gtx& g4) {
                 return cancelBtn.layout(g4, ctx_.anim(), "取消", ButtonKind::Secondary);
               }),
               gap(10), Rigid([this](Gtx& g4) {
                 return confirmBtn.layout(g4, ctx_.anim(), revokeBusy ? "吊销中…" : "确认吊销",
                                          ButtonKind::Danger);
               })});
    }));
    return Flex{Axis::Vertical}.layout(g2, col);
  });
}

}  // namespace kestrune
