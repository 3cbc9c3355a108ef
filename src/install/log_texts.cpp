/*
 * Turns installer log text into what a person reads: a message's first line, a stage with its
 * progress, a reason for a failure. Stage and diagnosis are substring lookups in two fixed tables,
 * and within one log line the earlier row wins. stageOf walks the log downwards and lets later
 * matches replace earlier ones, while diagnose walks it upwards and stops at the first match, so
 * both answer from the newest line that matches.
 */
#include "install/log_texts.h"

#include <optional>

#include "install/log_follower.h"
#include "install/text_bits.h"
#include "os/base/textfmt.h"

namespace kestrune {

using textbits::contains;

std::string firstLine(std::string_view s) {
  size_t i = 0;
  // `<=` admits i == s.size(), where find gives npos and substr an empty piece; i then becomes
  // size + 1 and the loop ends, also for an empty text.
  while (i <= s.size()) {
    size_t e = s.find('\n', i);
    if (e == std::string::npos) e = s.size();
    std::string line = trimSpace(s.substr(i, e - i));
    if (!line.empty()) {
      if (line.size() > 300) line = line.substr(0, 300) + "…";
      return line;
    }
    i = e + 1;
  }
  return "";
}

// ---------------------------------------------------------------- stage and diagnosis

namespace {

struct StageRow {
  std::vector<std::string_view> markers;
  const char* name;
  double base, span;
};

// Holds until a line matches kStages; its span still counts, so a "50%]" this early gives 0.05.
const StageRow kPreparing{{}, "准备中", 0, 0.10};
const StageRow kStages[] = {
    {{"0/5 读入凭据"}, "读取凭据", 0, 0.05},
    {{"1/5 环境检查"}, "硬件体检", 0.05, 0.05},
    {{"下载 WSL 基础系统"}, "下载 WSL 基础系统", 0.10, 0.05},
    {{"导入 WSL 发行版"}, "导入 WSL 发行版", 0.15, 0.10},
    {{"配置 Docker 引擎"}, "安装 Docker 引擎", 0.25, 0.20},
    {{"取镜像", "下载离线包"}, "下载镜像", 0.45, 0.35},
    {{"正在导入"}, "导入镜像", 0.80, 0.05},
    {{"写节点配置"}, "写配置", 0.86, 0.02},
    {{"起容器"}, "启动容器", 0.88, 0.06},
    {{"5/5 检查"}, "自检", 0.94, 0.06},
};

// A non-empty `also` must occur in the same line as `pattern`: a line that merely mentions
// downloading Docker Desktop is no failure until it also says "失败".
struct DiagRow {
  std::string_view pattern, also;
  const char* reason;
};
// Row order decides when a line matches several patterns, so the broad "BIOS" stays last: a line
// with both "需要重启" and "虚拟机平台" yields the restart reason.
const DiagRow kDiag[] = {
    {"WSL2 虚拟机", "",
     "Docker 装好了，但这台机器开不了 WSL2 —— 硬件虚拟化没开（进 BIOS 打开 VT-x/AMD-V）"},
    {"装不了 Docker", "", "这台机器装不了 Docker，需要开启硬件虚拟化或换支持嵌套虚拟化的机器"},
    {"C 盘只剩", "", "C 盘空间不够装 Docker（至少需要 20GB）"},
    {"下载 Docker Desktop", "失败", "Docker 安装包下载失败，检查网络后重试"},
    {"没装 Docker", "", "这台机器没有 Docker（Windows 上要靠 Docker Desktop + WSL2）"},
    {"没有检测到 NVIDIA 显卡", "", "这台机器没有检测到 NVIDIA 显卡，无法提供算力"},
    {"需要重启", "", "需要重启一次电脑才能继续（WSL2 系统功能刚启用）"},
    {"拉取镜像失败", "", "镜像拉取失败，请检查网络后重试"},
    {"缺少 GPU 运行时", "", "Docker 还不会用显卡，需要先在 WSL2 里装一次 GPU 运行时"},
    {"虚拟机平台", "", "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"},
    {"BIOS", "", "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"},
};

// "… 20%]": the integer between the last space (after the first character)
// and a "%]" (after the first character).
std::optional<int> percentOf(std::string_view line) {
  // For "[x 20%]" the text before "%]" is "[x 20" and the part after its last space is "20".
  // "[20%]" has no space and gives nothing.
  size_t pct = line.find("%]");
  if (pct == std::string_view::npos || pct < 1) return std::nullopt;
  std::string_view before = line.substr(0, pct);
  size_t sp = before.rfind(' ');
  if (sp == std::string_view::npos || sp < 1) return std::nullopt;
  std::string num = trimSpace(before.substr(sp + 1));
  if (num.empty() || num.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 100) return std::nullopt;
  return n;
}

}  // namespace

Stage stageOf(const std::vector<std::string>& lines) {
  const StageRow* cur = &kPreparing;
  for (const auto& raw : lines) {
    std::string l = trimSpace(raw);
    for (const auto& row : kStages) {
      bool hit = false;
      for (auto m : row.markers) hit = hit || contains(l, m);
      if (hit) {
        cur = &row;
        break;
      }
    }
  }
  double progress = cur->base;
  size_t n = lines.size();
  for (size_t k = 0; k < 12 && k < n; ++k) {
    if (auto p = percentOf(lines[n - 1 - k])) {
      // At base 0.45 and span 0.35, "20%]" gives 0.45 + 0.35 * 0.20 = 0.52.
      progress = cur->base + cur->span * (*p) / 100.0;
      break;
    }
  }
  return {cur->name, progress};
}

std::string diagnose(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    // Colour codes inside a phrase would break the substring match, so they go first; stageOf
    // matches its lines as given.
    std::string l = trimSpace(stripColour(lines[i]));
    if (l.empty()) continue;
    for (const auto& row : kDiag)
      if (contains(l, row.pattern) && (row.also.empty() || contains(l, row.also)))
        return row.reason;
  }
  return "";
}

}  // namespace kestrune
