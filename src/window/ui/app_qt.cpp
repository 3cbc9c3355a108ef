// Application-wide services: the QApplication, the main loop, posting to the
// GUI thread, font registration and the clipboard.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QMimeData>
#include <QTimer>
#include <algorithm>

#include "window/ui/qt_internal.h"

namespace kestrune::ui {

namespace {

QApplication* gApp = nullptr;
std::function<void(const std::string&)> gOnFatal;
QtMessageHandler gPrevHandler = nullptr;

// While the application is being made, the toolkit's messages are kept, not
// printed: a failure (no display) reaches `onFatal` with all of them, and the
// user sees one plain explanation instead of the toolkit's advice.
bool gStarting = false;
std::string gStartLog;

void messageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type == QtFatalMsg && gOnFatal) {
    std::string all = gStartLog + us(msg);
    gStartLog.clear();
    gOnFatal(all);
  }
  if (gStarting) {
    gStartLog += us(msg) + "\n";
    return;
  }
  if (gPrevHandler) gPrevHandler(type, ctx, msg);
}

}  // namespace

void initApplication(std::function<void(const std::string&)> onFatal) {
  if (gApp) return;
  gOnFatal = std::move(onFatal);
  gPrevHandler = qInstallMessageHandler(messageHandler);
  static int argc = 1;
  static char name[] = "kestrune";
  static char* argv[] = {name, nullptr};
  QApplication::setHighDpiScaleFactorRoundingPolicy(
      Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  gStarting = true;
  gApp = new QApplication(argc, argv);  // lives as long as the process
  gStarting = false;
  gStartLog.clear();
  QApplication::setApplicationName("kestrune");
  QApplication::setQuitOnLastWindowClosed(false);
}

bool applicationExists() { return QCoreApplication::instance() != nullptr; }

int exec() { return QApplication::exec(); }

void quit(int code) {
  QMetaObject::invokeMethod(
      qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void postToGui(std::function<void()> f) {
  if (!qApp) return;
  QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
}

void processEvents(int ms) {
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, std::max(1, ms));
  } while (t.elapsed() < ms);
}

std::vector<std::string> registerFontFile(const std::string& path) {
  std::vector<std::string> out;
  int id = QFontDatabase::addApplicationFont(qs(path));
  if (id < 0) return out;
  for (const QString& fam : QFontDatabase::applicationFontFamilies(id)) {
    std::string f = us(fam);
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

void setClipboardText(const std::string& s) {
  if (!qApp) return;
  auto* mime = new QMimeData;
  mime->setData("text/plain", QByteArray(s.data(), static_cast<qsizetype>(s.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
}

std::string clipboardText() {
  if (!qApp) return {};
  const QMimeData* m = QGuiApplication::clipboard()->mimeData();
  if (!m) return {};
  QByteArray b = m->data("text/plain");
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

}  // namespace kestrune::ui
