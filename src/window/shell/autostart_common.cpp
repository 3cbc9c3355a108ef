// The autostart entry's text, shared by the platforms that write one.
#include "window/shell/autostart.h"

#include <string_view>

namespace kestrune {

std::string desktopExecArg(const std::string& arg) {
  // The characters after which an Exec argument must be quoted, and inside
  // quotes the four that need a backslash.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  if (arg.find_first_of(reserved) == std::string::npos && !arg.empty()) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Field codes start with %: a literal one is doubled. Then the whole value
  // is a string, where a backslash is itself escaped.
  std::string value;
  for (char c : out) {
    if (c == '%') value += '%';
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<std::string> autostartEntry(const std::string& exe) {
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) return fail("程序路径里有控制字符，写不进开机启动项：" + exe);
  }
  if (exe.empty()) return fail("找不到正在运行的程序路径，没法写开机启动项");
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Kestrune\n"
             "Name[zh_CN]=青穹 客户端\n"
             "Comment=Start Kestrune in the tray at login\n"
             "Comment[zh_CN]=开机后在托盘里运行，看着本机节点\n"
             "Exec=") +
         desktopExecArg(exe) +
         " --tray\n"
         "Icon=kestrune\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace kestrune
