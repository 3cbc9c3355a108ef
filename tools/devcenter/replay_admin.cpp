/*
 * Turns an outcome name into a log text and an exit status: a fixed table names the sample file,
 * and two of the outcomes get a sentinel line added to its text.
 */
#include "replay_admin.h"

#include <fstream>
#include <iterator>

namespace kestrune::devcenter {

std::string readWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

Result<ReplayRun> replayRun(const std::string& outcome, const std::string& logDir) {
  struct Row {
    const char* outcome;
    const char* file;
    int status;
    std::string_view marker;  // a sentinel line added after the log, with `why`
    const char* why;
  };
  static const Row rows[] = {
      {"success", "success.log", 0, {}, ""},
      {"failure", "gpu-missing.log", 1, {}, ""},
      {"reboot", "wsl-restart.log", 0, kNeedRebootMarker,
       "需要重启一次电脑才能继续（WSL2 系统功能刚启用）"},
      {"env-only", "success.log", 0, kEnvOnlyMarker, "显卡显存 8 GB，最低的 Coder 档位也要 10 GB"},
      {"uninstall", "uninstall.log", 0, {}, ""},
  };
  for (const Row& r : rows) {
    if (outcome != r.outcome) continue;
    std::string path = logDir + "/" + r.file;
    std::string log = readWholeFile(path);
    // readWholeFile returns "" both for a file it cannot open and for an empty one, so either ends
    // in this error.
    if (log.empty()) return fail("读不到安装日志样本 " + path);
    // The marker starts a line of its own only when the sample ends with a newline.
    if (!r.marker.empty()) log += std::string(r.marker) + r.why + "\n";
    return ReplayRun{std::move(log), r.status};
  }
  return fail("不认识的安装结果：" + outcome + "（可选 " + kReplayOutcomes + "）");
}

}  // namespace kestrune::devcenter
