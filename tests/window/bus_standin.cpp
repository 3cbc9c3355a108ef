// A stand-in for the desktop's services on a private session bus, for the
// tray and notification tests: org.freedesktop.Notifications (records every
// Notify) and, with --watcher, a StatusNotifierWatcher with a host (records
// every item that registers). Each call is one line appended to the record
// file: "Notify\t<app>\t<summary>\t<body>\t<desktop-entry hint>" or
// "Item\t<service>\t<path>".
//
// Usage: bus_standin <record file> [--watcher]; runs until killed. Once its
// names are taken it creates <record file>.ready.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <cstdio>

namespace {

// Set once in main, before an object is registered, so record() has its path by the time the first
// call can arrive.
QString gRecord;

// Opens and closes the file for each line, so the text is on disk when this returns and a test in
// another process can read it at once. Fields are joined with tabs in the order given; an empty
// one still leaves its tab, so later fields keep their place.
void record(const QStringList& fields) {
  QFile f(gRecord);
  if (!f.open(QIODevice::Append)) return;
  f.write(fields.join('\t').toUtf8() + "\n");
}

class Notifications : public QDBusVirtualObject {
 public:
  // This XML only describes the interface to callers that introspect; the calls are told apart by
  // hand in handleMessage, so a new method needs a change in both.
  QString introspect(const QString&) const override {
    return R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface>)";
  }
  // Writes the record before sending the reply, so a client that has its answer is already in the
  // file. Returning false tells QtDBus that the call was not handled here.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    // The eight arguments are app, replaced id, icon, summary, body, actions, hints and timeout,
    // hence the indexes 0, 3, 4 and 6 below.
    if (m.member() == "Notify" && m.arguments().size() == 8) {
      const QList<QVariant> a = m.arguments();
      // The hints arrive as a still marshalled a{sv}, which qdbus_cast unpacks into a map. A
      // missing desktop-entry becomes an empty last field.
      QVariantMap hints = qdbus_cast<QVariantMap>(a[6]);
      record({"Notify", a[0].toString(), a[3].toString(), a[4].toString(),
              hints.value("desktop-entry").toString()});
      // Counting up before use makes the first id 1, as zero is not a valid notification id. The
      // uint type gives the reply the signature "u" that callers expect.
      c.send(m.createReply(QVariant::fromValue(uint(++ids_))));
      return true;
    }
    if (m.member() == "GetCapabilities") {
      c.send(m.createReply(QStringList{"body"}));
      return true;
    }
    if (m.member() == "GetServerInformation") {
      // A list of variants becomes four separate out arguments, whereas the QStringList above is
      // sent as one array argument.
      c.send(m.createReply(QList<QVariant>{"standin", "kestrune-tests", "1", "1.2"}));
      return true;
    }
    return false;
  }

 private:
  uint ids_ = 0;
};

class Watcher : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>)";
  }
  // Serves both Get and GetAll. An invalid QVariant means the name is unknown, which Get turns
  // into an unhandled call. A host is reported from the start, without waiting for
  // RegisterStatusNotifierHost.
  QVariant property(const QString& name) const {
    if (name == "IsStatusNotifierHostRegistered") return true;
    if (name == "ProtocolVersion") return 0;
    if (name == "RegisteredStatusNotifierItems") return items_;
    return {};
  }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    const QList<QVariant> a = m.arguments();
    if (m.member() == "RegisterStatusNotifierItem" && a.size() == 1) {
      // The argument is the item's service, or its path on the caller's.
      QString arg = a[0].toString();
      // For a message that came in, service() is the sender. So "/a/b" from ":1.7" gives ":1.7"
      // and "/a/b", while "org.x.Item" gives that name and "/StatusNotifierItem".
      QString service = arg.startsWith('/') ? m.service() : arg;
      QString path = arg.startsWith('/') ? arg : "/StatusNotifierItem";
      items_ << service + path;
      record({"Item", service, path});
      c.send(m.createReply());
      return true;
    }
    if (m.member() == "RegisterStatusNotifierHost") {
      c.send(m.createReply());
      return true;
    }
    if (m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "Get" &&
        a.size() == 2) {
      // The second argument is the property name; the interface name in the first is not compared.
      QVariant v = property(a[1].toString());
      if (!v.isValid()) return false;
      // Get returns a variant, so the value is wrapped; without QDBusVariant the reply would carry
      // a bare bool, int or string array.
      c.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
      return true;
    }
    if (m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "GetAll") {
      // No wrapping is needed here: a QVariantMap is marshalled as a{sv}, each value already a
      // variant.
      QVariantMap all;
      for (const char* k :
           {"IsStatusNotifierHostRegistered", "ProtocolVersion", "RegisteredStatusNotifierItems"}) {
        all.insert(k, property(k));
      }
      c.send(m.createReply(all));
      return true;
    }
    return false;
  }

 private:
  QStringList items_;
};

}  // namespace

// Exits with 2 on wrong usage and with 1 when the bus, a name or the ready file can't be had.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bus_standin <record file> [--watcher]\n");
    return 2;
  }
  gRecord = QString::fromLocal8Bit(argv[1]);
  bool watcher = argc > 2 && QByteArray(argv[2]) == "--watcher";
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "bus_standin: no session bus\n");
    return 1;
  }
  Notifications notifications;
  Watcher watch;
  // The object is registered before its name is taken, so whoever sees the name appear finds the
  // object behind it. The && chain stops at the first failure.
  bool ok = bus.registerVirtualObject("/org/freedesktop/Notifications", &notifications) &&
            bus.registerService("org.freedesktop.Notifications");
  // Without the flag the watcher's name is not taken, which gives clients a desktop with no tray.
  if (watcher) {
    ok = ok && bus.registerVirtualObject("/StatusNotifierWatcher", &watch) &&
         bus.registerService("org.kde.StatusNotifierWatcher");
  }
  if (!ok) {
    std::fprintf(stderr, "bus_standin: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  // An empty file is enough, since the tests wait only for it to exist. It must come after the
  // registrations above.
  QFile ready(gRecord + ".ready");
  if (!ready.open(QIODevice::WriteOnly)) return 1;
  ready.close();
  return app.exec();
}
