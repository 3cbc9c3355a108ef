// The visual kit's look: the palette, the font collection, boxes, labels,
// pills, key-value rows, titles, dividers, colour mixing and the text
// formatters. Buttons are in kit/button.h, animations in kit/anim.h.
//
// All widgets run on the frame loop (GUI thread) and only record ops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/os.h"
#include "window/ui/ui.h"

namespace kestrune {

using ui::Color;
using ui::Dims;
using ui::Gtx;
using ui::Widget;

// --- Palette ----------------------------------------------------------------
inline constexpr Color colPageBg = ui::rgb(0xF5F7FA);
inline constexpr Color colCard = ui::rgb(0xFFFFFF);
inline constexpr Color colBorder = ui::rgb(0xE4E8F0);
inline constexpr Color colSoft = ui::rgb(0xEEF1F6);
inline constexpr Color colSoftHover = ui::rgb(0xF3F6FA);
inline constexpr Color colSidebar = ui::rgb(0x0D1526);
inline constexpr Color colNavActive = ui::rgb(0x1E2A42);
inline constexpr Color colNavHover = ui::rgb(0x172136);
inline constexpr Color colNavText = ui::rgb(0x9DACC4);
inline constexpr Color colSidebarMuted = ui::rgb(0x5F6E88);
inline constexpr Color colText = ui::rgb(0x111B2D);
inline constexpr Color colTextSub = ui::rgb(0x596780);
inline constexpr Color colTextMuted = ui::rgb(0x8C99AE);
inline constexpr Color colAccent = ui::rgb(0x2F66F6);
inline constexpr Color colAccentHover = ui::rgb(0x4176F8);
inline constexpr Color colAccentPressed = ui::rgb(0x2250D6);
inline constexpr Color colAccentSoft = ui::rgb(0xEAF0FE);
inline constexpr Color colAccentText = ui::rgb(0x2A54C9);
inline constexpr Color colGreen = ui::rgb(0x0F9D58);
inline constexpr Color colGreenDark = ui::rgb(0x0A7C42);
inline constexpr Color colPurple = ui::rgb(0x7C5AED);
inline constexpr Color colOrange = ui::rgb(0xE87D1E);
inline constexpr Color colGreenSoft = ui::rgb(0xE5F6EC);
inline constexpr Color colAmber = ui::rgb(0xB86204);
inline constexpr Color colAmberSoft = ui::rgb(0xFCF2DD);
inline constexpr Color colRed = ui::rgb(0xD42F2F);
inline constexpr Color colRedSoft = ui::rgb(0xFCEAEA);
inline constexpr Color colCodeBg = ui::rgb(0x0C1320);
inline constexpr Color colCodeText = ui::rgb(0xC7D4E6);
inline constexpr Color colOnAccent = ui::rgb(0xFFFFFF);
inline constexpr Color colBrandBg = ui::rgb(0x0D1526);
inline constexpr Color colBrandMuted = ui::rgb(0xB4C1D6);
inline constexpr Color colNone = {0, 0, 0, 0};

// --- Fonts ------------------------------------------------------------------

// The Latin family that comes first, and its monospaced member.
inline constexpr const char* kLatinFamily = "DejaVu Sans";
inline constexpr const char* kMonoFamily = "DejaVu Sans Mono";
// A monospaced face whose Chinese characters are exactly two Latin columns
// wide (fonts-noto-cjk), so a log or code block with Chinese lines up.
inline constexpr const char* kCjkMonoFamily = "Noto Sans Mono CJK SC";
// The monospaced family among the registered `families`: the Chinese one
// when it is there, else the Latin family's member.
std::string monoFamilyOf(const std::vector<std::string>& families);

struct FontCandidates {
  std::vector<std::string> cjk, emoji;
};
// The candidate files of a system ("darwin", "windows", "linux"); empty lists
// for any other name.
const FontCandidates& fontCandidates(const std::string& os);

// The candidate files of `platform` (Chinese, then emoji) whose first
// kFontHeadBytes bytes could be read through `os`, each path once.
struct FontFile {
  std::string path;
};
inline constexpr std::size_t kFontHeadBytes = 4096;
std::vector<FontFile> cjkFontFiles(Os& os, const std::string& platform);

// The faces of one collection with its Simplified Chinese ("… SC") faces
// moved to the front, the rest in their order.
std::vector<std::string> simplifiedFirst(std::vector<std::string> faces);

// The window's theme: the text shaper over the Latin family, then every face
// of the readable candidate files, in that order (Simplified Chinese first
// within a file).
struct Theme {
  std::vector<std::string> families;
  std::string mono;
  std::unique_ptr<ui::Shaper> shaper;
};
// Registers the faces with the toolkit (GUI thread, once), read through `os`.
Theme newTheme(Os& os);

// --- Boxes ------------------------------------------------------------------
Dims panel(Gtx& gtx, const Widget& child, float radiusDp, float insetDp, Color fill, Color border);
Dims card(Gtx& gtx, const Widget& child);
// A modal dialog over the whole of `gtx`: a dimmed backdrop that hides the
// editors below and takes every click around the dialog (`scrim`), and a
// card `widthDp` wide (at most the view) centred on it, a dialog called
// `name` to a screen reader.
void modalCard(Gtx& gtx, ui::Clickable& scrim, int widthDp, const std::string& name,
               const Widget& body);
void shadow(Gtx& gtx, int wPx, int hPx, float radiusDp);
Dims boxFor(Gtx& gtx, const ui::Editor& ed, const Widget& child);
// `name` is what a screen reader calls it.
Dims progressBar(Gtx& gtx, double fraction, Color c, const std::string& name = "进度");
// A filled circle `diaDp` across.
Dims dot(Gtx& gtx, float diaDp, Color c);
// A rectangle of the given size in dp filled with `c`.
Dims filledBox(Gtx& gtx, float wDp, float hDp, Color c, float radiusPx = 0);

// --- Labels -----------------------------------------------------------------

// A named text style: size in sp, weight, monospaced or not.
struct TextStyle {
  float sp = 12;
  int weight = 400;
  bool mono = false;
};
inline constexpr TextStyle kPageTitle{21, 600};    // the top bar's page name
inline constexpr TextStyle kFigure{24, 600};       // a stat card's number
inline constexpr TextStyle kFormTitle{22, 600};    // "登录"
inline constexpr TextStyle kHeading{15, 600};      // greetings, card headings
inline constexpr TextStyle kLabelStrong{13, 500};  // a strong line of body text
inline constexpr TextStyle kBody13{13, 400};       // body text, editors
inline constexpr TextStyle kBody{12, 400};         // the usual body text
inline constexpr TextStyle kBodyStrong{12, 500};
inline constexpr TextStyle kSmall{11, 400};        // notes, keys of rows
inline constexpr TextStyle kSmallStrong{11, 500};  // field labels
inline constexpr TextStyle kCaption{10, 400};      // the smallest print
inline constexpr TextStyle kButton{13, 500};
inline constexpr TextStyle kButtonSmall{12, 500};
inline constexpr TextStyle kButtonWide{14, 600};
inline constexpr TextStyle kCode{11, 400, true};

struct TextOpts {
  bool single = false;  // one line, cut with an ellipsis
  int maxLines = 0;     // 0: no limit
  ui::TextAlign align = ui::TextAlign::Start;
};
inline constexpr TextOpts kSingle{true, 0, ui::TextAlign::Start};
Dims label(Gtx& gtx, const TextStyle& st, Color c, const std::string& s, TextOpts o = {});
Dims txt(Gtx& gtx, float sp, Color c, const std::string& s, TextOpts o = {});
Dims txtW(Gtx& gtx, int weight, float sp, Color c, const std::string& s, TextOpts o = {});
Dims txtMono(Gtx& gtx, float sp, Color c, const std::string& s, TextOpts o = {});
Dims pill(Gtx& gtx, const std::string& text, Color textCol, Color fill);
Dims statusDotPill(Gtx& gtx, const std::string& text, Color col, Color fill);
Dims statePill(Gtx& gtx, const std::string& state);

// --- Rows -------------------------------------------------------------------
Dims kv(Gtx& gtx, const std::string& key, const std::string& value);
Dims sectionTitle(Gtx& gtx, const std::string& title, const std::string& subtitle);
Dims divider(Gtx& gtx);
ui::FlexChild flexDivider();
// Empty space in dp as a rigid child.
ui::FlexChild gap(float dp);

// --- Colours ----------------------------------------------------------------
Color mixColor(Color a, Color b, double t);
Color fade(Color c, double t);

// --- Formatters -------------------------------------------------------------
std::string humanTokens(int64_t n);
// A count-up's running value (kit/anim.h) cut to a whole number: as digits,
// and in the humanTokens form.
std::string intText(double x);
std::string tokText(double x);
// `t` in unix seconds relative to `now` (unix seconds).
std::string ago(int64_t t, int64_t now);
std::string orDash(const std::string& s);

// Seconds between two times as a real number.
double secondsBetween(ui::Time from, ui::Time to);

}  // namespace kestrune
