// The Qt side of desktop.h: identity, tray icon, D-Bus notifications, timer.
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <string_view>
#include <utility>
#include <vector>

#include "window/ui/desktop.h"
#include "window/ui/qt_internal.h"

namespace kestrune::ui {

// icon_png.cpp, generated at build time.
std::vector<std::pair<int, std::string_view>> builtInIconPngs();

namespace {

QIcon gIcon;  // the application's icon (setDesktopIdentity)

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

QIcon appIcon() {
  if (gIcon.isNull()) gIcon = builtInIcon();
  return gIcon;
}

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
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  appIcon().paint(&g, QRect(0, 0, px, px));
  qreal r = px * 0.22;
  QPointF c(px - r - px * 0.02, px - r - px * 0.02);
  g.setPen(QPen(Qt::white, px * 0.06));
  g.setBrush(dotColour(dot));
  g.drawEllipse(c, r, r);
  return p;
}

class QtTray final : public Tray {
 public:
  explicit QtTray(TrayActions a) : a_(std::move(a)) {
    open_ = menu_.addAction(qs(kTrayOpen));
    menu_.addSeparator();
    state_ = menu_.addAction(QString());
    state_->setEnabled(false);
    heartbeat_ = menu_.addAction(QString());
    heartbeat_->setEnabled(false);
    online_ = menu_.addAction(QString());
    online_->setEnabled(false);
    menu_.addSeparator();
    autostart_ = menu_.addAction(qs(kTrayAutostart));
    autostart_->setCheckable(true);
    notify_ = menu_.addAction(qs(kTrayNotifications));
    notify_->setCheckable(true);
    menu_.addSeparator();
    quit_ = menu_.addAction(qs(kTrayQuit));
    // `triggered` comes from the user only; setting the check marks in
    // update() does not call back.
    QObject::connect(open_, &QAction::triggered, [this] {
      if (a_.open) a_.open();
    });
    QObject::connect(autostart_, &QAction::triggered, [this](bool on) {
      if (a_.setAutostart) a_.setAutostart(on);
    });
    QObject::connect(notify_, &QAction::triggered, [this](bool on) {
      if (a_.setNotifications) a_.setNotifications(on);
    });
    QObject::connect(quit_, &QAction::triggered, [this] {
      if (a_.quit) a_.quit();
    });
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason r) {
                       if (r == QSystemTrayIcon::Trigger && a_.open) a_.open();
                     });
    icon_.setContextMenu(&menu_);
    update(TrayView{});
    icon_.show();
  }

  void update(const TrayView& v) override {
    if (shown_ && v == view_) return;
    if (!shown_ || v.dot != view_.dot) icon_.setIcon(QIcon(trayPixmap(v.dot, 64)));
    shown_ = true;
    view_ = v;
    icon_.setToolTip(qs(v.tooltip));
    state_->setText(qs(v.stateLine));
    heartbeat_->setText(qs(v.heartbeatLine));
    heartbeat_->setVisible(!v.heartbeatLine.empty());
    online_->setText(qs(v.onlineLine));
    online_->setVisible(!v.onlineLine.empty());
    autostart_->setChecked(v.autostart);
    autostart_->setEnabled(v.autostartSupported);
    notify_->setChecked(v.notifications);
  }

  void message(const std::string& title, const std::string& body) override {
    icon_.showMessage(qs(title), qs(body), QIcon(trayPixmap(view_.dot, 64)), 10000);
  }

  void* native() override { return &icon_; }

 private:
  TrayActions a_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QAction *open_, *state_, *heartbeat_, *online_, *autostart_, *notify_, *quit_;
  TrayView view_;
  bool shown_ = false;
};

class DbusNotifier final : public Notifier {
 public:
  DbusNotifier(std::string app, std::string icon, std::string id)
      : app_(std::move(app)), icon_(std::move(icon)), id_(std::move(id)) {}

  bool notify(const std::string& summary, const std::string& body) override {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                    "/org/freedesktop/Notifications",
                                                    "org.freedesktop.Notifications", "Notify");
    QVariantMap hints;
    hints.insert("desktop-entry", qs(id_));
    m << qs(app_) << uint(0) << qs(icon_) << qs(summary) << qs(body) << QStringList() << hints
      << int(-1);
    // The answer (the notification's id) is of no use here: not waited for.
    return bus.send(m);
  }

 private:
  std::string app_, icon_, id_;
};

class QtRepeating final : public Repeating {
 public:
  QtRepeating(int ms, std::function<void()> f) : f_(std::move(f)) {
    QObject::connect(&t_, &QTimer::timeout, [this] { f_(); });
    t_.start(ms);
  }

 private:
  std::function<void()> f_;
  QTimer t_;
};

}  // namespace

void setDesktopIdentity(const std::string& desktopId, const std::string& iconName) {
  QGuiApplication::setDesktopFileName(qs(desktopId));
  QIcon themed = QIcon::fromTheme(qs(iconName));
  gIcon = themed.isNull() ? builtInIcon() : themed;
  if (!gIcon.isNull()) QApplication::setWindowIcon(gIcon);
}

void raiseWindow(Window& w) {
  auto* widget = static_cast<QWidget*>(w.native());
  if (widget->isMinimized()) {
    widget->showNormal();
  } else {
    widget->show();
  }
  widget->raise();
  widget->activateWindow();
}

bool windowVisible(Window& w) { return static_cast<QWidget*>(w.native())->isVisible(); }

bool trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

std::unique_ptr<Tray> newTray(TrayActions a) { return std::make_unique<QtTray>(std::move(a)); }

std::unique_ptr<Notifier> newDbusNotifier(const std::string& appName, const std::string& iconName,
                                          const std::string& desktopId) {
  return std::make_unique<DbusNotifier>(appName, iconName, desktopId);
}

std::unique_ptr<Repeating> every(int ms, std::function<void()> f) {
  return std::make_unique<QtRepeating>(ms, std::move(f));
}

bool saveIconPng(TrayDot dot, int px, const std::string& path) {
  return trayPixmap(dot, px).save(qs(path), "PNG");
}

}  // namespace kestrune::ui
