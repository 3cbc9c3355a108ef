// The Qt side of desktop.h: identity, tray icon, D-Bus notifications, timer.
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "window/ui/desktop.h"
#include "window/ui/qt_internal.h"

namespace kestrune::ui {

// icon_png.cpp, generated at build time.
std::vector<std::pair<int, std::string_view>> builtInIconPngs();

namespace {

// Null until setDesktopIdentity() sets it or the first appIcon() call fills it, so tray pictures
// and notices can be drawn without an identity having been set.
QIcon gIcon;  // the application's icon (setDesktopIdentity)

// Collects the PNG renderings built into the program. One that does not decode is left out, and if
// none decodes the returned icon is null, which callers have to test for. Pixmaps need a running
// QGuiApplication, so this must not run from a static initialiser.
QIcon builtInIcon() {
  QIcon icon;
  for (const auto& [size, png] : builtInIconPngs()) {
    QPixmap p;
    if (p.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()),
                       "PNG")) {
      icon.addPixmap(p);
    }
  }
  return icon;
}

// Fills gIcon from the built-in renderings on first use and keeps it. A null result is not
// remembered as final: the next call tries again.
QIcon appIcon() {
  if (gIcon.isNull()) gIcon = builtInIcon();
  return gIcon;
}

// Absent leaves the switch and shares the grey at the end with any value outside the enumeration,
// so a colour always comes back.
QColor dotColour(TrayDot d) {
  switch (d) {
    case TrayDot::Running:
      return QColor(0x16, 0xA3, 0x4A);
    case TrayDot::Busy:
      return QColor(0xF5, 0x9E, 0x0B);
    case TrayDot::Failed:
      return QColor(0xDC, 0x26, 0x26);
    case TrayDot::Absent:
      break;
  }
  return QColor(0x94, 0xA3, 0xB8);
}

// The icon with the state's dot in its lower right corner.
QPixmap trayPixmap(TrayDot dot, int px) {
  QPixmap p(px, px);
  // A new pixmap's contents are undefined; without this fill, stray pixels would show around the
  // icon.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  // The largest rendering scaled down: QIcon::paint would not scale a
  // smaller one up to fill the square.
  QPixmap base = appIcon().pixmap(QSize(256, 256));
  // Without any icon the dot is still drawn, alone on a transparent square.
  if (!base.isNull()) {
    g.drawPixmap(QRect(0, 0, px, px),
                 base.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // All sizes follow px, so the dot looks alike at each size. For px = 64 the radius is 11.52 and
  // the centre lies at 64 - 11.52 - 1.28 = 51.2 on both axes. The white pen, 3.84 wide, straddles
  // the disc's edge and sets it off from the icon below.
  qreal r = px * 0.18;
  QPointF c(px - r - px * 0.02, px - r - px * 0.02);
  g.setPen(QPen(Qt::white, px * 0.06));
  g.setBrush(dotColour(dot));
  g.drawEllipse(c, r, r);
  return p;
}

// The tray's menu: its actions and their texts and check marks.
class TrayMenu {
 public:
  // The menu owns the actions it creates. The handlers capture this, so a TrayMenu has to stay at
  // one address while its menu lives. Any of the callbacks may be empty, hence the test before
  // each call.
  explicit TrayMenu(TrayActions a) : a_(std::move(a)) {
    open_ = menu.addAction(qs(kTrayOpen));
    menu.addSeparator();
    state_ = menu.addAction(QString());
    // This row and the next two are information, not commands: disabled so that they cannot be
    // chosen, and without text until apply() runs.
    state_->setEnabled(false);
    heartbeat_ = menu.addAction(QString());
    heartbeat_->setEnabled(false);
    online_ = menu.addAction(QString());
    online_->setEnabled(false);
    menu.addSeparator();
    autostart_ = menu.addAction(qs(kTrayAutostart));
    autostart_->setCheckable(true);
    notify_ = menu.addAction(qs(kTrayNotifications));
    notify_->setCheckable(true);
    menu.addSeparator();
    quit_ = menu.addAction(qs(kTrayQuit));
    // `triggered` comes from the user only; setting the check marks in
    // apply() does not call back.
    QObject::connect(open_, &QAction::triggered, [this] {
      if (a_.open) a_.open();
    });
    // Qt has flipped the check mark by the time the signal arrives, so `on` is the state the user
    // wants. The next apply() sets the mark again from the view it is given.
    QObject::connect(autostart_, &QAction::triggered, [this](bool on) {
      if (a_.setAutostart) a_.setAutostart(on);
    });
    QObject::connect(notify_, &QAction::triggered, [this](bool on) {
      if (a_.setNotifications) a_.setNotifications(on);
    });
    QObject::connect(quit_, &QAction::triggered, [this] {
      if (a_.quit) a_.quit();
    });
  }

  // Writes a whole view into the rows. An empty heartbeat or online line hides its row, while the
  // state line is shown even when empty.
  void apply(const TrayView& v) {
    state_->setText(qs(v.stateLine));
    heartbeat_->setText(qs(v.heartbeatLine));
    heartbeat_->setVisible(!v.heartbeatLine.empty());
    online_->setText(qs(v.onlineLine));
    online_->setVisible(!v.onlineLine.empty());
    autostart_->setChecked(v.autostart);
    // Where autostart is not supported the row keeps its mark but cannot be toggled.
    autostart_->setEnabled(v.autostartSupported);
    notify_->setChecked(v.notifications);
  }

  // A click on the tray icon takes the same path as the menu's open entry.
  void trigger() const {
    if (a_.open) a_.open();
  }

  // Public because the tray icon needs its address and saveTrayMenuPng() takes a picture of it.
  QMenu menu;

 private:
  TrayActions a_;
  QAction *open_, *state_, *heartbeat_, *online_, *autostart_, *notify_, *quit_;
};

// Joins the icon and its menu. State reaches both through update() alone, beginning with a default
// view in the constructor.
class QtTray final : public Tray {
 public:
  explicit QtTray(TrayActions a) : menu_(std::move(a)) {
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason r) {
                       // Only a plain click opens; the other activation reasons, such as the
                       // context menu's, are left to Qt.
                       if (r == QSystemTrayIcon::Trigger) menu_.trigger();
                     });
    icon_.setContextMenu(&menu_.menu);
    // Gives the icon a picture and the rows their texts before anything becomes visible.
    update(TrayView{});
    icon_.show();
  }

  // Cheap to call repeatedly: an unchanged view returns at once. shown_ forces the first call
  // through, since a default view would otherwise equal the default view_ and the icon would get
  // no picture.
  void update(const TrayView& v) override {
    if (shown_ && v == view_) return;
    // Compares with the previous view, so it has to come before view_ is overwritten. The picture
    // is redrawn only when the dot changes.
    if (!shown_ || v.dot != view_.dot) icon_.setIcon(QIcon(trayPixmap(v.dot, 64)));
    shown_ = true;
    view_ = v;
    icon_.setToolTip(qs(v.tooltip));
    menu_.apply(v);
  }

  // The notice carries the icon with the dot of the last view. The timeout is 10000 ms, which a
  // desktop is free to ignore.
  void message(const std::string& title, const std::string& body) override {
    icon_.showMessage(qs(title), qs(body), QIcon(trayPixmap(view_.dot, 64)), 10000);
  }

  // The pointer is a QSystemTrayIcon and stays owned by this object; it must not be deleted or
  // kept beyond the tray's life.
  void* native() override { return &icon_; }

 private:
  // Declared before icon_, so it is destroyed after it: setContextMenu() does not take ownership,
  // and the icon must not outlive the menu it points to.
  TrayMenu menu_;
  QSystemTrayIcon icon_;
  TrayView view_;
  bool shown_ = false;
};

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(std::string app, std::string icon, std::string id)
      : app_(std::move(app)), icon_(std::move(icon)), id_(std::move(id)) {}

  // False means that there is no session bus or that the message could not be queued. True says
  // only that it was sent, not that a notification appeared.
  bool notify(const std::string& summary, const std::string& body) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                    "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", qs(id_));
    // Order and types must match the signature of Notify, which is why the numbers are given
    // explicit types: uint 0 replaces no earlier notification, the empty list offers no buttons,
    // and int -1 leaves the display time to the server.
    m << qs(app_) << uint(0) << qs(icon_) << qs(summary) << qs(body) << QStringList() << hints
      << int(-1);
    // The answer (the notification's id) is of no use here: not waited for.
    return bus.send(m);
  }

 private:
  std::string app_, icon_, id_;
};

// Runs the callback from the Qt event loop, for the first time after one full interval. The
// callback must not be empty, since it is called without a test.
class QtRepeating final : public Repeating {
 public:
  QtRepeating(int ms, std::function<void()> f) : f_(std::move(f)) {
    QObject::connect(&t_, &QTimer::timeout, [this] { f_(); });
    t_.start(ms);
  }

 private:
  // Declared before the timer, so the timer is gone before the callback it calls is destroyed.
  std::function<void()> f_;
  QTimer t_;
};

}  // namespace

// Best called before the first tray exists: a tray paints its picture when its dot changes, not
// when gIcon does.
void setDesktopIdentity(const std::string& desktopId, const std::string& iconName) {
  QGuiApplication::setDesktopFileName(qs(desktopId));
  QIcon themed = QIcon::fromTheme(qs(iconName));
  // The theme's icon wins; the built-in one stands in when the theme has none under that name. If
  // both are null, the window icon is left as it was.
  gIcon = themed.isNull() ? builtInIcon() : themed;
  if (!gIcon.isNull()) QApplication::setWindowIcon(gIcon);
}

// The window's native() must be a live QWidget; it is used without a null test.
void raiseWindow(Window& w) {
  auto* widget = static_cast<QWidget*>(w.native());
  // show() alone would leave a minimized window minimized, while showNormal() on any other window
  // would undo a maximized state.
  if (widget->isMinimized()) {
    widget->showNormal();
  } else {
    widget->show();
  }
  widget->raise();
  widget->activateWindow();
}

// Qt counts a minimized or covered window as visible, so true does not mean that the user can see
// it.
bool windowVisible(Window& w) { return static_cast<QWidget*>(w.native())->isVisible(); }

bool trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

std::unique_ptr<Tray> newTray(TrayActions a) { return std::make_unique<QtTray>(std::move(a)); }

std::unique_ptr<Notifier> newDbusNotifier(const std::string& appName, const std::string& iconName,
                                          const std::string& desktopId) {
  return std::make_unique<DbusNotifier>(appName, iconName, desktopId);
}

// The calls go on for as long as the returned object lives; destroying it stops them.
std::unique_ptr<Repeating> every(int ms, std::function<void()> f) {
  return std::make_unique<QtRepeating>(ms, std::move(f));
}

// Writes the same picture the tray shows, at a size of the caller's choice. False if the file
// could not be written.
bool saveIconPng(TrayDot dot, int px, const std::string& path) {
  return trayPixmap(dot, px).save(qs(path), "PNG");
}

bool saveTrayMenuPng(const TrayView& v, float scale, const std::string& path) {
  // Empty actions suffice, as this menu is only drawn. It is never shown either, so the style and
  // size that showing would settle are forced before the grab.
  TrayMenu m(TrayActions{});
  m.apply(v);
  m.menu.ensurePolished();
  m.menu.adjustSize();
  QPixmap shot = m.menu.grab();
  // A panel strip with the tray icon above the menu, as a desktop shows it.
  int panel = 32;
  QSize size(std::max(shot.width(), 240), panel + shot.height());
  // The image has size * scale real pixels, but with the pixel ratio set all drawing below uses
  // unscaled units. A 200 x 150 menu at scale 2 gives a size of 240 x 182, an image of 480 x 364,
  // and the menu at x = 40, flush right.
  QImage out(size * scale, QImage::Format_ARGB32);
  out.setDevicePixelRatio(scale);
  out.fill(QColor(0xF5, 0xF7, 0xFA));
  QPainter g(&out);
  g.setRenderHint(QPainter::Antialiasing);
  g.fillRect(QRect(0, 0, size.width(), panel), QColor(0x1F, 0x29, 0x37));
  // A 24 unit icon with 4 units of margin in the 32 unit strip. It is rendered at 64 * scale and
  // shrunk, so it stays sharp at larger scales.
  g.drawPixmap(QRect(size.width() - panel + 4, 4, panel - 8, panel - 8),
               trayPixmap(v.dot, static_cast<int>(64 * scale)));
  g.drawPixmap(size.width() - shot.width(), panel, shot);
  return out.save(qs(path), "PNG");
}

bool saveNoticePng(const std::string& summary, const std::string& body, float scale,
                   const std::string& path) {
  // The text as sent, in a plain bubble: icon, summary, body.
  int w = 380, icon = 48, m = 14;
  QFont f = QApplication::font();
  QFont bold = f;
  bold.setBold(true);
  bold.setPointSizeF(f.pointSizeF() * 1.1);
  QFontMetrics fm(f), bm(bold);
  // Measures the wrapped body first, because the bubble's height depends on it. The text column is
  // 380 - 48 - 3 * 14 = 290 wide; 1000 is just ample height to measure in.
  QRect bodyBox = fm.boundingRect(QRect(0, 0, w - icon - 3 * m, 1000), Qt::TextWordWrap, qs(body));
  // Never lower than the icon with its margins, 48 + 28 = 76. With a summary 20 high and a body 40
  // high it becomes 14 + 20 + 6 + 40 + 14 = 94.
  int h = std::max(icon + 2 * m, m + bm.height() + 6 + bodyBox.height() + m);
  QImage out(QSize(w, h) * scale, QImage::Format_ARGB32);
  out.setDevicePixelRatio(scale);
  out.fill(Qt::transparent);
  QPainter g(&out);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(QColor(0xD0, 0xD5, 0xDD));
  g.setBrush(Qt::white);
  // The half unit puts the one unit wide outline on pixel centres, so it stays crisp at scale 1.
  g.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 10, 10);
  appIcon().paint(&g, QRect(m, m, icon, icon));
  g.setPen(QColor(0x0F, 0x17, 0x2A));
  g.setFont(bold);
  g.drawText(QRect(icon + 2 * m, m, w - icon - 3 * m, bm.height()), Qt::AlignLeft, qs(summary));
  g.setFont(f);
  g.setPen(QColor(0x47, 0x55, 0x69));
  // Same width and wrapping flag as in the measurement, so the lines break where they were
  // measured.
  g.drawText(QRect(icon + 2 * m, m + bm.height() + 6, w - icon - 3 * m, bodyBox.height()),
             Qt::TextWordWrap, qs(body));
  return out.save(qs(path), "PNG");
}

}  // namespace kestrune::ui
