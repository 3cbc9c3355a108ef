// The incremental log reading must give exactly what reading the whole log
// gives, however the log arrives; and the reference logs of the real
// installer must map to the stage, diagnosis and reason their table names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "install/runner.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

// Pieces chosen so that colour sequences, markers and their values, line
// breaks and multi-byte characters meet and get cut at chunk borders.
const std::vector<std::string> kPieces = {"a",
                                          "中文",
                                          "\n",
                                          "\n",
                                          "\r\n",
                                          "\r",
                                          "\r\r\n",
                                          " ",
                                          "  取镜像…",
                                          "\033[1;36m",
                                          "\033[0m",
                                          "\033[",
                                          "\033",
                                          "[",
                                          "12;",
                                          "m",
                                          "x 20%]",
                                          "%]",
                                          "__KESTRUNE_DONE__=",
                                          "__KESTRUNE_NEED_REBOOT__=",
                                          "__KESTRUNE_ENV_ONLY__=",
                                          "0",
                                          "3",
                                          "要重启",
                                          "__KESTRUNE_",
                                          "DONE__=",
                                          "\t",
                                          "==> 2/5 取节点镜像",
                                          "\033[1;31m错误：没装 Docker\033[0m"};

// `plain`: without sentinel markers, so that no end sentinel cuts the view short.
std::string randomLog(std::mt19937& rng, size_t pieces, bool plain = false) {
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string s;
  for (size_t i = 0; i < pieces;) {
    const std::string& p = kPieces[pick(rng)];
    if (plain && p.find("__KESTRUNE_") != std::string::npos) continue;
    s += p;
    ++i;
  }
  return s;
}

TEST(LogFollower, SameViewAsWholeReadForRandomLogsInRandomChunks) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 300; ++round) {
    // Some logs are long enough to pass the 400-line window.
    size_t pieces = round % 10 == 0 || round % 20 == 5 ? 3000 : 1 + rng() % 120;
    if (round % 20 == 10) pieces = 2000;
    if (round % 20 == 15) pieces = 40000;  // past the size read from its last lines only
    std::string log = randomLog(rng, pieces, round % 20 == 15);
    // Long logs whose reboot and environment-only sentinels come early and
    // that end inside an unfinished colour sequence: the states the follower
    // keeps incremental with edits made once.
    if (round % 20 == 5)
      log = "开始\n__KESTRUNE_NEED_REBOOT__=要重启\n__KESTRUNE_ENV_ONLY__= 只装环境 \n" + log +
            "\033[1;3";
    // More blank lines (and carriage returns) than the view holds, between
    // texts and at the end: the cut of trailing breaks reaches past them.
    if (round % 20 == 10) {
      std::string blanks;
      for (int i = 0; i < 450; ++i) blanks += i % 7 == 0 ? "\r\n" : "\n";
      log = randomLog(rng, 900, true) + blanks + randomLog(rng, 30, true) + blanks;
    }
    LogFollower f;
    // A list kept up to date in place, as a front end holding the lines
    // would; now and then its owner appends a line of its own or drops one.
    std::vector<std::string> kept;
    size_t at = 0;
    while (at < log.size()) {
      // Small chunks, and now and then most of the rest in one (a first read).
      size_t n = 1 + rng() % (round % 3 == 0 ? 4 : 40);
      if (round % 4 == 1 && rng() % 8 == 0) n = 1 + rng() % (log.size() - at);
      if (round % 20 == 15 && at == 0) n = log.size() - rng() % 2000;
      n = std::min(n, log.size() - at);
      f.append(std::string_view(log).substr(at, n));
      at += n;
      LogView into = f.viewInto(kept);
      into.lines = kept;
      // (One change of length between two calls: what the list can tell.)
      if (size_t act = rng() % 97; act == 0)
        kept.emplace_back("× owner's own line");
      else if (act == 1 && !kept.empty())
        kept.erase(kept.begin());
      // The regex reference is slow on long texts; check those less often.
      if (pieces < 1000 || at == log.size() || n > 1000 || rng() % 50 == 0) {
        std::string_view prefix(log.data(), at);
        LogView whole = parseLogWhole(prefix, pieces < 1000);
        ASSERT_EQ(f.view(), whole) << "round " << round << " after " << at << " bytes";
        ASSERT_EQ(into, whole) << "in place: round " << round << " after " << at << " bytes";
      }
    }
    EXPECT_EQ(f.rawSize(), log.size());
  }
}

// A first read is one long chunk; only its last lines may be looked at, and
// where it ends (inside a line, after blank lines or carriage returns, cut
// by an end sentinel) decides which ones.
TEST(LogFollower, LongFirstReadGivesTheWholeReadsView) {
  std::string body;
  for (int i = 0; body.size() < (200u << 10); ++i)
    body += "  [ " + std::to_string(i) + ".4 MB / 61.0 MB  20%]  240 KB/s\n";
  std::string blanks;
  for (int i = 0; i < 450; ++i) blanks += i % 3 ? "\n" : "\r\n";
  const std::string kSides =
      "开始\n__KESTRUNE_NEED_REBOOT__=要重启\n__KESTRUNE_ENV_ONLY__=只装环境\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ends with a line break", body},
      {"ends inside a line", body + "半行"},
      {"ends with a carriage return", body + "半行\r\r"},
      {"ends after blank lines", body + blanks},
      {"text after blank lines", body + blanks + "最后一行"},
      {"blank lines between texts", body + blanks + "一行\n" + blanks},
      {"end sentinel", body + "\n__KESTRUNE_DONE__=1\n" + body},
      {"unfinished colour sequence", body + "\033[1;3"},
      {"side sentinels first", kSides + body + "半行"},
      {"side sentinels, then the end", kSides + body + "__KESTRUNE_DONE__=3\n"},
  };
  for (const auto& [name, log] : cases) {
    LogFollower f;
    f.append(log);
    EXPECT_EQ(f.view(), parseLogWhole(log, false)) << name;
    f.append("x\n");
    EXPECT_EQ(f.view(), parseLogWhole(log + "x\n", false)) << name << ", then a line";
  }
}

TEST(LogFollower, HandStripperAgreesWithTheRegex) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string s = randomLog(rng, 1 + rng() % 60);
    ASSERT_EQ(stripColour(s), stripColourRegex(s)) << i;
  }
}

using testing::readFile;

std::vector<std::string> splitCells(const std::string& row) {
  std::vector<std::string> cells;
  size_t i = row.find('|') + 1;
  while (i < row.size()) {
    size_t e = row.find('|', i);
    if (e == std::string::npos) break;
    std::string c = row.substr(i, e - i);
    size_t b = c.find_first_not_of(' '), z = c.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? "" : c.substr(b, z - b + 1));
    i = e + 1;
  }
  return cells;
}

TEST(ReferenceLogs, StageDiagnosisAndReasonAsTabled) {
  namespace fs = std::filesystem;
  std::string folder = KESTRUNE_TEST_DATA "/installer-out";
  if (!fs::exists(folder + "/README")) GTEST_SKIP() << "no reference logs yet";
  std::istringstream readme(readFile(folder + "/README"));
  std::string row;
  int rows = 0;
  while (std::getline(readme, row)) {
    if (row.rfind("| ", 0) != 0 || row.find(".log") == std::string::npos) continue;
    auto c = splitCells(row);
    ASSERT_EQ(c.size(), 5u) << row;
    ++rows;
    std::string log = readFile(folder + "/" + c[0]) + "\n__KESTRUNE_DONE__=" + c[1] + "\n";
    LogView v = parseLogWhole(log);
    EXPECT_EQ(v.doneCode, c[1]) << c[0];
    EXPECT_EQ(stageOf(v.lines).name, c[2]) << c[0];
    EXPECT_EQ(diagnose(v.lines), c[3]) << c[0];

    // The reason through a runner that reads this log.
    testing::TempHome home;
    testing::FakeOs os;
    auto r = newRunner(os);
    r->reset(kTitleInstall);
    std::ofstream(r->logPath(), std::ios::binary) << log;
    ASSERT_TRUE(r->poll()) << c[0];
    auto s = r->snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.ok, c[1] == "0") << c[0];
    EXPECT_EQ(r->reasonOf(), c[4]) << c[0];
  }
  EXPECT_GT(rows, 0);
}

}  // namespace
}  // namespace kestrune
