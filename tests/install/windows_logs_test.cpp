// The Windows installer's reference logs (tests/data/installer-out/windows/,
// printed by the real node-install.ps1 in its Pester suite) through the
// runner: the stage, diagnosis and reason their README rows name, and the
// reboot, environment-only and missing-rights outcomes they were made for.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "install/runner.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const std::string kFolder = KESTRUNE_TEST_DATA "/installer-out/windows";

struct Row {
  std::string status, stage, diagnosis, reason;
};

// README rows of the Windows logs: "| file | status | stage | diagnose | reason |".
std::map<std::string, Row> windowsRows() {
  std::map<std::string, Row> rows;
  std::istringstream in(readFile(kFolder + "/README"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| windows-", 0) != 0) continue;
    std::vector<std::string> cells;
    size_t i = 1;
    for (size_t e; (e = line.find('|', i)) != std::string::npos; i = e + 1) {
      std::string c = line.substr(i, e - i);
      size_t b = c.find_first_not_of(' '), z = c.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : c.substr(b, z - b + 1));
    }
    if (cells.size() != 5) {
      ADD_FAILURE() << "row without 5 cells: " << line;
      continue;
    }
    rows[cells[0]] = {cells[1], cells[2], cells[3], cells[4]};
  }
  return rows;
}

struct Replay {
  LogView view;
  RunnerSnapshot snap;
  std::string reason, needReboot, envOnly;
};

// The log as the wrapper leaves it: the script's output, then the sentinel.
Replay replay(const std::string& file, const std::string& status) {
  std::string log = readFile(kFolder + "/" + file) + "\n__KESTRUNE_DONE__=" + status + "\n";
  Replay r;
  r.view = parseLogWhole(log);
  testing::TempHome home;
  auto os = platformOs();
  auto runner = newRunner(*os);
  runner->reset(kTitleInstall);
  std::ofstream(runner->logPath(), std::ios::binary) << log;
  EXPECT_TRUE(runner->poll()) << file;
  r.snap = runner->snapshot();
  r.reason = runner->reasonOf();
  r.needReboot = runner->needRebootOf();
  r.envOnly = runner->envOnlyOf();
  return r;
}

TEST(WindowsLogs, EveryLogHasItsRowAndEveryRowItsLog) {
  auto rows = windowsRows();
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(kFolder)) {
    std::string n = e.path().filename().string();
    if (n.rfind("windows-", 0) == 0 && e.path().extension() == ".log") files.insert(n);
  }
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) EXPECT_TRUE(rows.count(f)) << f << " has no README row";
  for (const auto& [f, row] : rows) EXPECT_TRUE(files.count(f)) << f << " is tabled but missing";
}

TEST(WindowsLogs, StageDiagnosisAndReasonAsTabled) {
  for (const auto& [file, row] : windowsRows()) {
    Replay r = replay(file, row.status);
    EXPECT_EQ(r.view.doneCode, row.status) << file;
    EXPECT_EQ(stageOf(r.view.lines).name, row.stage) << file;
    EXPECT_EQ(diagnose(r.view.lines), row.diagnosis) << file;
    EXPECT_FALSE(r.snap.running) << file;
    EXPECT_TRUE(r.snap.done) << file;
    EXPECT_EQ(r.snap.ok, row.status == "0") << file;
    EXPECT_EQ(r.reason, row.reason) << file;
  }
}

// What the machine-readable lines turn into, per log; every other Windows
// log must carry neither outcome.
TEST(WindowsLogs, RebootEnvironmentOnlyAndRightsOutcomes) {
  const std::map<std::string, std::pair<std::string, std::string>> outcomes = {
      {"windows-reboot.log", {"Windows 功能已打开，重启后才会生效", ""}},
      {"windows-env-only.log", {"", "显存不到 10GB"}},
  };
  auto rows = windowsRows();
  ASSERT_TRUE(rows.count("windows-reboot.log") && rows.count("windows-env-only.log") &&
              rows.count("windows-need-admin.log"));
  for (const auto& [file, row] : rows) {
    Replay r = replay(file, row.status);
    auto it = outcomes.find(file);
    std::string reboot = it == outcomes.end() ? "" : it->second.first;
    std::string env = it == outcomes.end() ? "" : it->second.second;
    EXPECT_EQ(r.needReboot, reboot) << file;
    EXPECT_EQ(r.envOnly, env) << file;
    // The sentinels never reach the lines a front end shows.
    for (const auto& l : r.snap.lines) {
      EXPECT_EQ(l.find("__KESTRUNE_NEED_REBOOT__"), std::string::npos) << file;
      EXPECT_EQ(l.find("__KESTRUNE_ENV_ONLY__"), std::string::npos) << file;
    }
  }
  Replay admin = replay("windows-need-admin.log", rows["windows-need-admin.log"].status);
  EXPECT_EQ(admin.reason, "没有拿到管理员权限，安装没有开始（什么都没改）");
  ASSERT_GE(admin.snap.lines.size(), 2u);
  EXPECT_EQ(admin.snap.lines[admin.snap.lines.size() - 2], "× 需要管理员权限才能装。");
}

}  // namespace
}  // namespace kestrune
