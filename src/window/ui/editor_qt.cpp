// Editor: one native QLineEdit per editor state.
#include <QEvent>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QRegion>

#include "window/ui/qt_internal.h"

namespace kestrune::ui {

namespace {

// Masks with the character the editor asked for instead of the style's own.
class MaskStyle : public QProxyStyle {
 public:
  // Answers one hint itself and passes the others to the wrapped style. One instance serves all
  // editors because the character comes from a property on the asking widget, not from the style.
  int styleHint(StyleHint hint, const QStyleOption* opt, const QWidget* w,
                QStyleHintReturn* ret) const override {
    if (hint == SH_LineEdit_PasswordCharacter) {
      const QLineEdit* le = qobject_cast<const QLineEdit*>(w);
      if (le) {
        QString m = le->property("kestruneMask").toString();
        // The hint is a single UTF-16 unit, so of a longer mask only the first unit counts.
        if (!m.isEmpty()) return m.at(0).unicode();
      }
      // Used when the widget is not a line edit or carries no mask.
      return 0x2022;
    }
    return QProxyStyle::styleHint(hint, opt, w, ret);
  }
};

// Shared on purpose: setStyle() does not take ownership, so the style has to outlive each line
// edit that uses it.
MaskStyle* maskStyle() {
  static MaskStyle* s = new MaskStyle;  // lives for the process, as the widgets do
  return s;
}

// Follows an input method's composition in one line edit: from the first
// event with composed text up to the one that ends it (or the focus leaving).
class CompositionWatch : public QObject {
 public:
  using QObject::QObject;
  // Read by the Enter handler in ensure() and by Editor::composing().
  bool composing = false;

 protected:
  // Only observes: the base class returns false, so the line edit still handles the event itself.
  // An input method event with no preedit text, such as one that just commits, ends the
  // composition.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::InputMethod) {
      composing = !static_cast<QInputMethodEvent*>(e)->preeditString().isEmpty();
    } else if (e->type() == QEvent::FocusOut) {
      composing = false;
    }
    return QObject::eventFilter(o, e);
  }
};

}  // namespace

// Holds an editor's state apart from its widget. The plain fields can be set before there is an
// application; ensure() later creates the line edit and replays them into it. From then on the
// setters update both the field and the widget.
struct Editor::Impl {
  // A guarded pointer: it turns null if a parent widget deletes the line edit, and ensure() then
  // builds a new one.
  QPointer<QLineEdit> le;
  // What setText() last gave. Typing changes the line edit only, so Editor::text() prefers the
  // widget.
  std::string text;
  std::string hint;
  std::string accName;
  bool latin = false;
  std::string mask;
  // Until a style has been given, the widget keeps Qt's own font and palette.
  bool styled = false;
  EditorStyle style;
  bool enter = false;  // Enter pressed since the owner last looked
  QPointer<CompositionWatch> watch;

  // Returns the line edit, creating it on first need. Null means that there is no application yet;
  // nothing is lost then, and a later call can succeed.
  QLineEdit* ensure() {
    if (le) return le;
    if (!applicationExists()) return nullptr;
    le = new QLineEdit();
    le->setAttribute(Qt::WA_DontShowOnScreen, false);
    le->hide();
    le->setFrame(false);
    le->setStyle(maskStyle());
    le->setText(qs(text));
    le->setPlaceholderText(qs(hint));
    // Without a name of its own, the field is announced by its hint.
    le->setAccessibleName(qs(accName.empty() ? hint : accName));
    applyMask();
    applyLatin();
    if (styled) applyStyle();
    watch = new CompositionWatch(le);  // owned by the line edit
    le->installEventFilter(watch);
    // Enter during a composition belongs to the input method, so it is not reported. The handler
    // uses this Impl, which therefore has to outlive the line edit; ~Editor() sees to that.
    QObject::connect(le, &QLineEdit::returnPressed, le, [this] {
      if (!(watch && watch->composing)) enter = true;
    });
    return le;
  }

  // An empty mask shows the text plainly, any other hides it. The property is where MaskStyle
  // looks for the character.
  void applyMask() {
    if (!le) return;
    le->setProperty("kestruneMask", qs(mask));
    le->setEchoMode(mask.empty() ? QLineEdit::Normal : QLineEdit::Password);
  }

  void applyLatin() {
    if (!le) return;
    // Credentials must not pass through an input method: composed or
    // full-width characters would reach the account center unseen.
    le->setAttribute(Qt::WA_InputMethodEnabled, !latin);
    // Both settings are written for either value of latin, so the restriction can be lifted again.
    le->setInputMethodHints(latin ? (Qt::ImhLatinOnly | Qt::ImhPreferLatin |
                                     Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase)
                                  : Qt::ImhNone);
  }

  void applyStyle() {
    if (!le) return;
    QFont f;
    QStringList fams;
    for (const auto& s : style.families) fams << qs(s);
    // With no families given, the application's default family stays.
    if (!fams.isEmpty()) f.setFamilies(fams);
    // Qt refuses a pixel size of 0 or less, so 0.3 rounds to 0 and is raised to 1.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(style.font.px))));
    f.setWeight(static_cast<QFont::Weight>(style.font.weight));
    le->setFont(f);
    QPalette pal = le->palette();
    pal.setColor(QPalette::Text, qc(style.text));
    pal.setColor(QPalette::PlaceholderText, qc(style.hint));
    pal.setColor(QPalette::Highlight, qc(style.selection));
    pal.setColor(QPalette::HighlightedText, qc(style.text));
    // Transparent, so that what is painted beneath the editor shows through as its background.
    pal.setColor(QPalette::Base, QColor(0, 0, 0, 0));
    pal.setColor(QPalette::Window, QColor(0, 0, 0, 0));
    le->setPalette(pal);
    le->setAutoFillBackground(false);
  }
};

Editor::Editor() : d_(std::make_unique<Impl>()) {}

Editor::~Editor() {
  // Deletes the widget while d_ still exists, as its Enter handler refers to it. If a parent has
  // already deleted it, the guarded pointer is null and there is nothing to do.
  if (d_->le) delete d_->le.data();
}

// The widget holds the newest text, including what the user typed; the stored copy answers only
// while there is none.
std::string Editor::text() const {
  if (d_->le) return us(d_->le->text());
  return d_->text;
}

void Editor::setText(const std::string& s) {
  d_->text = s;
  if (d_->le) d_->le->setText(qs(s));
}

void Editor::setMask(const std::string& mask) {
  mask_ = mask;
  d_->mask = mask;
  d_->applyMask();
}

// The hint also serves as the accessible name, so both are updated unless the editor has a name of
// its own.
void Editor::setHint(const std::string& hint) {
  if (hint == d_->hint) return;
  d_->hint = hint;
  if (d_->le) {
    d_->le->setPlaceholderText(qs(hint));
    if (d_->accName.empty()) d_->le->setAccessibleName(qs(hint));
  }
}

std::string Editor::hint() const { return d_->hint; }

// An empty name falls back to the hint.
void Editor::setAccessibleName(const std::string& name) {
  if (name == d_->accName) return;
  d_->accName = name;
  if (d_->le) d_->le->setAccessibleName(qs(name.empty() ? d_->hint : name));
}

std::string Editor::accessibleName() const { return d_->accName; }

void Editor::setLatinOnly(bool on) {
  latin_ = on;
  d_->latin = on;
  d_->applyLatin();
}

bool Editor::focused() const { return d_->le && d_->le->hasFocus(); }

bool Editor::visible() const { return d_->le && d_->le->isVisible(); }

// In the line edit's own coordinates. A mask set on the widget limits what shows, and its bounding
// box is returned; without a mask it is the whole widget, and without a widget an empty rect.
Rect Editor::visiblePart() const {
  if (!d_->le) return {};
  QRect r = d_->le->mask().isEmpty() ? d_->le->rect() : d_->le->mask().boundingRect();
  return {r.x(), r.y(), r.width(), r.height()};
}

// Reading clears the flag, so an Enter is reported once. Several presses between two calls count
// as one.
bool Editor::takeEnter() {
  bool e = d_->enter;
  d_->enter = false;
  return e;
}

bool Editor::composing() const { return d_->watch && d_->watch->composing; }

// Creates the line edit if need be; without an application it does nothing.
void Editor::focus() {
  if (QLineEdit* le = d_->ensure()) le->setFocus(Qt::OtherFocusReason);
}

void Editor::blur() {
  if (d_->le) d_->le->clearFocus();
}

void Editor::setStyle(const EditorStyle& s) {
  // Skips an equal style to avoid setting font and palette again. The styled flag lets the first
  // style through even if it equals the default one.
  if (d_->styled && s.font == d_->style.font && s.text == d_->style.text &&
      s.hint == d_->style.hint && s.selection == d_->style.selection &&
      s.families == d_->style.families) {
    return;
  }
  d_->style = s;
  d_->styled = true;
  d_->applyStyle();
}

// Not a plain getter: it creates the widget on first use, and returns null while there is no
// application. The editor deletes the widget in its destructor.
void* Editor::native() { return d_->ensure(); }

}  // namespace kestrune::ui
