// The runner's pure parts: stage and diagnosis tables, firstLine, quoting,
// the wrapper text, the sentinel reading, SHA-256 and the embedded files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "install/embedded.h"
#include "install/runner.h"
#include "install/sha256.h"

#include "support/temp_home.h"

namespace kestrune {

// gtest finds this printer by argument-dependent lookup, so it has to stay in LogView's own
// namespace, outside the unnamed one below. Without it a failed comparison of two views would not
// show their fields by name.
void PrintTo(const LogView& v, std::ostream* os) {
  *os << "{reboot=" << ::testing::PrintToString(v.needReboot)
      << " env=" << ::testing::PrintToString(v.envOnly)
      << " done=" << ::testing::PrintToString(v.doneCode)
      << " lines=" << ::testing::PrintToString(v.lines) << "}";
}

namespace {

using testing::readFile;

// The newest matching line picks the stage, and a percentage only moves progress inside that
// stage. The download rows run from 0.45 with a span of 0.35: 20% gives 0.45 + 0.35 * 0.20 = 0.52,
// and 50% gives 0.625. The 12-line limit holds for the percentage alone: with 12 lines after it
// "50%]" is ignored, yet the older stage line still counts.
TEST(StageOf, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    const char* stage;
    double progress;
  } cases[] = {
      {"nothing matched", {"hello", ""}, "准备中", 0},
      {"claim header is no stage", {"==> 0/5 用装机码向中心换取凭据（https://c）"}, "准备中", 0},
      {"step 2/5 header in colour",
       {"\033[1;36m==> 2/5 取节点镜像（本地版本旧或没有，就从中心下载离线包）\033[0m"},
       "下载镜像",
       0.45},
      {"the 20% progress line",
       {"  取镜像 1.4.2…", "  [ 12.4 MB / 61.0 MB  20%]  240 KB/s"},
       "下载镜像",
       0.52},
      {"number right after the line start gives nothing", {"  取镜像…", "20%]"}, "下载镜像", 0.45},
      {"%] at the very start gives nothing", {"取镜像", "%] 5"}, "下载镜像", 0.45},
      {"over 100 gives nothing", {"取镜像", "x 101%]"}, "下载镜像", 0.45},
      {"a word before %] gives nothing", {"取镜像", "x ab%]"}, "下载镜像", 0.45},
      {"newest percentage wins", {"取镜像", "a 10%]", "b 30%]"}, "下载镜像", 0.555},
      {"100 percent", {"正在导入镜像", "[ 100%]"}, "导入镜像", 0.85},
      {"last matching line decides", {"5/5 检查结果", "4/5 起容器"}, "启动容器", 0.88},
      {"percentage beyond the last 12 lines is ignored",
       {"取镜像", "a 50%]", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
       "下载镜像",
       0.45},
      {"percentage 12th from the end counts",
       {"取镜像", "a 50%]", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
       "下载镜像",
       0.625},
      {"Windows rows", {"下载 WSL 基础系统 …"}, "下载 WSL 基础系统", 0.10},
      {"the first row in table order wins on one line", {"写节点配置 然后 起容器"}, "写配置", 0.86},
  };
  for (const auto& c : cases) {
    Stage s = stageOf(c.lines);
    EXPECT_EQ(s.name, c.stage) << c.what;
    // Progress comes out of floating-point arithmetic, so it is compared with a tolerance and not
    // for equality.
    EXPECT_NEAR(s.progress, c.progress, 1e-9) << c.what;
  }
}

// An empty reason means that no line matched. The two Docker Desktop rows show that naming the
// download is not enough: the line must also report the failure.
TEST(Diagnose, Table) {
  struct Case {
    std::vector<std::string> lines;
    const char* reason;
  } cases[] = {
      {{}, ""},
      {{"all fine", "   "}, ""},
      {{"\033[1;31m错误：没装 Docker。去掉 --no-docker-install\033[0m"},
       "这台机器没有 Docker（Windows 上要靠 Docker Desktop + WSL2）"},
      // nearest the end wins, blank lines skipped
      {{"拉取镜像失败", "没装 Docker", "", "  "},
       "这台机器没有 Docker（Windows 上要靠 Docker Desktop + WSL2）"},
      {{"拉取镜像失败 x", "nothing here"}, "镜像拉取失败，请检查网络后重试"},
      // table order within one line
      {{"虚拟机平台 需要重启"}, "需要重启一次电脑才能继续（WSL2 系统功能刚启用）"},
      {{"下载 Docker Desktop 成功"}, ""},
      {{"下载 Docker Desktop 失败"}, "Docker 安装包下载失败，检查网络后重试"},
      {{"请进 BIOS"}, "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"},
      {{"没有检测到 NVIDIA 显卡（找不到 nvidia-smi）"},
       "这台机器没有检测到 NVIDIA 显卡，无法提供算力"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diagnose(c.lines), c.reason) << ::testing::PrintToString(c.lines);
}

// Leading blank lines are skipped and the first line with text is trimmed. The limit of 300
// applies to that line alone: 300 characters followed by another line come back whole, while 301
// are cut to 300 plus the ellipsis.
TEST(FirstLine, Table) {
  std::string l300(300, 'x'), l301(301, 'y');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"\n  \n  abc  \r\nxyz", "abc"},
      {l300 + "\nz", l300},
      {l301, std::string(300, 'y') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in), c.out) << c.in;
}

TEST(Quoting, ShellAndApple) {
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened. The $(x) stays literal text.
  EXPECT_EQ(shellQuote("it's $(x)"), "'it'\\''s $(x)'");
  // An empty argument still needs its pair of quotes, or the shell would drop the word.
  EXPECT_EQ(shellQuote(""), "''");
  // Backslash and double quote each gain a backslash: the four characters a\"b become a\\\"b
  // within the outer quotes.
  EXPECT_EQ(appleQuote("a\\\"b"), "\"a\\\\\\\"b\"");
  // Single quotes pass through unchanged, so a command already quoted for the shell can be wrapped
  // once more.
  EXPECT_EQ(appleQuote("/bin/bash '/x y'"), "\"/bin/bash '/x y'\"");
}

TEST(Wrapper, MatchesGoldenFiles) {
  // The macOS form carries the log path; the Linux form gets the log as its
  // standard output from the launcher, so only line 9 differs.
  std::string args = wrapperArgs(false, "/home/u/.kestrune/kestrune-creds-ab'c.env", true);
  // The arguments begin with a space because they are appended straight to the script's path.
  EXPECT_EQ(args, " --creds '/home/u/.kestrune/kestrune-creds-ab'\\''c.env' --no-idle-detect");
  EXPECT_EQ(wrapScript("/home/u/.kestrune/node-install.sh", args, "/home/u/.kestrune/install.log"),
            readFile(KESTRUNE_TEST_DATA "/install-run.sh.golden"));
  EXPECT_EQ(wrapScript("/run/kestrune-install.0123/node-install.sh",
                       wrapperArgs(false, "/run/kestrune-install.0123/creds.env", false), ""),
            readFile(KESTRUNE_TEST_DATA "/install-run-linux.sh.golden"));
  // An uninstall leaves out the credentials path even when one is given.
  EXPECT_EQ(wrapperArgs(true, "/ignored", true), " --uninstall --no-idle-detect");
  EXPECT_EQ(wrapperArgs(false, "", false), "");
}

TEST(LogView, SentinelsAndLines) {
  struct Case {
    const char* what;
    std::string log;
    // Filled by position: reboot text, environment-only text, end code, then the lines.
    LogView want;
  } cases[] = {
      {"success after an empty line",
       "step one\n\n__KESTRUNE_DONE__=0\n",
       {{}, {}, "0", {"step one"}}},
      {"nothing after the sentinel is shown",
       "a\n__KESTRUNE_DONE__=1\nlater\n",
       {{}, {}, "1", {"a"}}},
      {"only the first end sentinel counts",
       "a\n__KESTRUNE_DONE__=1\n__KESTRUNE_DONE__=0\n",
       {{}, {}, "1", {"a"}}},
      {"value trimmed, CRLF", "a\r\n__KESTRUNE_DONE__=  4 \r\n", {{}, {}, "4", {"a"}}},
      {"reboot sentinel removed, rest of its line stays",
       "a\n__KESTRUNE_NEED_REBOOT__=要重启 WSL\nb\n\n__KESTRUNE_DONE__=3\n",
       {"要重启 WSL", {}, "3", {"a", "", "b"}}},
      {"empty value is not stored", "x __KESTRUNE_ENV_ONLY__= \t\n", {{}, {}, {}, {"x  \t"}}},
      {"the value may start on a later line",
       "x __KESTRUNE_ENV_ONLY__=\ny\n",
       {{}, "y", {}, {"x y"}}},
      {"value found on a later line",
       "__KESTRUNE_ENV_ONLY__=\n  only env\n",
       {{}, "only env", {}, {"env"}}},
      {"colour around a header",
       "\033[1;36m==> 5/5 检查结果\033[0m\n",
       {{}, {}, {}, {"==> 5/5 检查结果"}}},
      {"unfinished colour sequence stays text", "a\033[12", {{}, {}, {}, {"a\033[12"}}},
      {"empty log", "", {{}, {}, {}, {""}}},
  };
  // Expected lines fit a cut of the marker plus as many characters as the trimmed value has,
  // counted from the equals sign. For "\n  only env" the value has 8 characters, so "\n  only "
  // goes and "env" stays. Blank lines just before the end sentinel are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(parseLogWhole(c.log), c.want) << c.what;
    // Passing false as the second argument must not change the result for any of these logs.
    EXPECT_EQ(parseLogWhole(c.log, false), c.want) << c.what;
  }
}

TEST(LogView, KeepsTheNewest400Lines) {
  std::string log;
  for (int i = 1; i <= 450; ++i) log += "line " + std::to_string(i) + "\n";
  log += "\n__KESTRUNE_DONE__=0\n";
  auto v = parseLogWhole(log);
  ASSERT_EQ(v.lines.size(), 400u);
  EXPECT_EQ(v.lines.front(), "line 51");
  EXPECT_EQ(v.lines.back(), "line 450");
}

TEST(Sha256, KnownVectorsAndPadding) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 55, 56 and 64 bytes sit on the padding borders.
  EXPECT_EQ(sha256Hex(std::string(55, 'a')),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  // Padding adds one byte and an 8-byte length. 55 + 1 + 8 fills a 64-byte block exactly, so 56
  // bytes already need a second block.
  EXPECT_EQ(sha256Hex(std::string(56, 'a')),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  // A full block of data leaves the padding a block of its own.
  EXPECT_EQ(sha256Hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(Embedded, CarriesTheInstallersFolderByteForByte) {
  namespace fs = std::filesystem;
  // Two steps up from the test data folder lead to the root that holds src.
  fs::path src =
      fs::path(KESTRUNE_TEST_DATA).parent_path().parent_path() / "src/install/installers";
  std::vector<std::string> names;
  if (fs::is_directory(src))
    for (const auto& e : fs::directory_iterator(src))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted; embeddedNames must return
  // them in that same order.
  std::sort(names.begin(), names.end());
  auto got = embeddedNames();
  // Comparing the whole list catches a file missing from either side, and stops the test before
  // contents are compared.
  ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), names);
  for (const auto& n : names) {
    auto e = embeddedFile(n);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(std::string(*e), readFile((src / n).string())) << n;
  }
  EXPECT_FALSE(embeddedFile("no-such-file"));
}

}  // namespace
}  // namespace kestrune
