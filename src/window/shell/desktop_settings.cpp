/*
 * Reads and writes the settings file so that nothing the user put there is lost. Reading sorts the
 * content into known settings, unknown keys and a problem text. The store keeps that result for
 * its lifetime, and each set writes the known settings and the unknown keys back together.
 * keepAside links the two halves: reading sets it, and the first successful rename clears it.
 */
#include "window/shell/desktop_settings.h"

#include <fmt/format.h>

#include "center/state.h"
#include "os/fspath.h"

namespace kestrune {

namespace {

constexpr const char* kNotifications = "notifications";
constexpr const char* kTrayHintShown = "tray_hint_shown";

}  // namespace

std::string desktopSettingsPath(Os& os) { return utf8Path(fsPath(stateDir(os)) / "desktop.json"); }

SettingsRead readDesktopSettings(Os& os) {
  SettingsRead r;
  std::string path = desktopSettingsPath(os);
  if (!os.fileInfo(path)) return r;
  auto text = readOwnedFile(os, path, 64u << 10);
  if (!text) {
    r.problem = "读不出来（不是本用户的普通文件，或超过 64 KiB）";
    r.keepAside = true;
    return r;
  }
  auto j = parseJson(*text);
  if (!j || !j->is_object()) {
    r.problem = j ? "内容不是一个 JSON 对象" : "不是有效的 JSON：" + j.error().msg;
    r.keepAside = true;
    return r;
  }
  std::vector<std::string> bad;
  // A value of the wrong type leaves the field at its default and only notes the key:
  // "notifications": "yes" keeps true, while a valid tray_hint_shown beside it is still used.
  auto take = [&](const char* key, bool& field) {
    auto it = j->find(key);
    if (it == j->end()) return;
    if (it->is_boolean()) {
      field = it->get<bool>();
    } else {
      bad.push_back(key);
    }
  };
  take(kNotifications, r.settings.notifications);
  take(kTrayHintShown, r.settings.trayHintShown);
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() != kNotifications && it.key() != kTrayHintShown) r.unknown[it.key()] = it.value();
  }
  if (!bad.empty()) {
    std::string keys;
    for (const auto& k : bad) keys += (keys.empty() ? "" : "、") + k;
    r.problem = "这些键的值不是 true/false，用了默认值：" + keys;
    r.keepAside = true;  // the values the user wrote stay readable there
  }
  return r;
}

std::string desktopSettingsText(const DesktopSettings& s, const Json& unknown) {
  Json j = Json::object();
  j[kNotifications] = s.notifications;
  j[kTrayHintShown] = s.trayHintShown;
  // Cannot overwrite the two settings above, because reading leaves their keys out of unknown.
  for (auto it = unknown.begin(); it != unknown.end(); ++it) j[it.key()] = it.value();
  return writeJSONIndent(j, 2) + "\n";
}

DesktopSettingsStore::DesktopSettingsStore(Os& os) : os_(os), read_(readDesktopSettings(os)) {
  if (!read_.problem.empty()) {
    writeCrashLog(os_, fmt::format("设置文件 {} {}；这次先用默认设置，原文件不动，"
                                   "等你下次改设置时另存为 desktop.json.bad",
                                   desktopSettingsPath(os_), read_.problem));
  }
}

Status DesktopSettingsStore::set(const DesktopSettings& s) {
  read_.settings = s;
  std::string path = desktopSettingsPath(os_);
  if (read_.keepAside) {
    // The rename must succeed before anything is written, or the write would replace the only
    // copy. On failure keepAside stays set, and the next call tries again.
    if (auto st = os_.rename(path, path + ".bad"); !st) return st;
    read_.keepAside = false;
  }
  return os_.writeFileAtomic(path, desktopSettingsText(s, read_.unknown), 0600);
}

}  // namespace kestrune
