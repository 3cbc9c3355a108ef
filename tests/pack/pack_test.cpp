// The batch install pack: texts against hand-written golden files, the zip
// as libzip reads it back, the executable search and version check, where
// the pack is saved, and that no failure leaves files behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/pack.h"

#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

void writeFile(const std::string& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
  }
  ::chmod(p.c_str(), mode);
}

std::string golden(const std::string& name) {
  return readFile(std::string(KESTRUNE_TEST_DATA) + "/pack/" + name);
}

std::vector<std::string> splitLines(const std::string& s, const std::string& eol) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find(eol, pos);
    if (e == std::string::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, e - pos));
    pos = e + eol.size();
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// A stand-in for the packed program: a shell script that answers "version"
// with `versionLine`, followed by bytes of every value so a changed byte in
// the pack shows.
std::string standInExe(const std::string& versionLine, int exitCode = 0) {
  std::string s = "#!/bin/sh\necho '" + versionLine + "'\nexit " + std::to_string(exitCode) + "\n";
  for (int r = 0; r < 64; ++r) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  }
  return s;
}

// Makes `dir` unwritable even for root (chattr +i when permissions do not
// bind); false when this machine allows neither.
bool makeReadOnly(const std::string& dir) {
  ::chmod(dir.c_str(), 0555);
  auto writable = [&] {
    std::string probe = dir + "/.probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
  };
  if (!writable()) return true;
  std::string cmd = "chattr +i '" + dir + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 && !writable();
}

void undoReadOnly(const std::string& dir) {
  std::string cmd = "chattr -i '" + dir + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
  ::chmod(dir.c_str(), 0755);
}

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  std::string data;
};

std::vector<ZipEntry> readZip(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err << " opening " << path;
  std::vector<ZipEntry> out;
  if (!z) return out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(z, idx, 0, &st), 0);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    EXPECT_EQ(zip_file_get_external_attributes(z, idx, 0, &e.opsys, &e.attributes), 0);
    zip_file_t* f = zip_fopen_index(z, idx, 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      e.data.resize(st.size);
      EXPECT_EQ(zip_fread(f, e.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

// The smallest file with the two marks of a Windows executable.
std::string fakePE() {
  std::string b(0x48, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = 0x40;
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  return b;
}

// A private world per test: bin/kestrune (the running program), a home with
// Downloads and Desktop, and a TMPDIR.
class PackWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pack-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root + "/home";
    tmp = root + "/tmp";
    self = root + "/bin/kestrune";
    fs::create_directories(home + "/Downloads");
    fs::create_directories(home + "/Desktop");
    fs::create_directories(tmp);
    exe = standInExe("Kestrune client 0.4.19 (linux/amd64)");
    // Not 0755 on disk: the pack's entry must say 0755 whatever the file says.
    writeFile(self, exe, 0700);
    env.realSpawn = true;  // the stand-in executable answers "version" for real
    env.self = self;
    // The stand-in is a script (it answers "version"); it reads as a Windows
    // program here, and the PE test has cases of its own.
    env.file(self, fakePE());
    env.home = home;
    env.temp = tmp;
  }
  void TearDown() override {
    for (const auto& d : readOnly) undoReadOnly(d);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void readOnlyOrSkip(const std::string& dir) {
    readOnly.push_back(dir);
    if (!makeReadOnly(dir)) GTEST_SKIP() << "cannot make a folder read-only here";
  }

  Json post(const Json& body) { return hPackExportJSON("POST", body.dump(), env); }

  // Every export, good or bad, must leave TMPDIR as it found it.
  std::vector<std::string> tmpLeftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) {
      std::string n = e.path().filename().string();
      if (n.starts_with("ks-pack-")) names.push_back(n);
    }
    return names;
  }

  std::string downloadsPack() const { return home + "/Downloads/" + kPackFileName; }

  std::string root, home, tmp, self, exe;
  std::vector<std::string> readOnly;
  testing::FakeOs env;
};

// --- texts --------------------------------------------------------------

TEST(PackText, BatchFileIsTheGoldenAsciiCrlfFile) {
  std::string bat = packBat("KS-ABCD-1234");
  EXPECT_EQ(bat, golden("install-01-KS-ABCD-1234.bat"));

  ASSERT_TRUE(bat.ends_with("\r\n"));
  auto lines = splitLines(bat, "\r\n");
  EXPECT_EQ(lines.size(), 93u);
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << "bare line feed: " << l;
  for (unsigned char c : bat) ASSERT_LT(c, 128) << "non-ASCII byte in the batch file";

  // The code goes on lines 4, 61 and 68 and nowhere else.
  std::string other = packBat("KS-zz9-Q");
  auto otherLines = splitLines(other, "\r\n");
  ASSERT_EQ(otherLines.size(), 93u);
  for (size_t i = 0; i < 93; ++i) {
    bool carries = i == 3 || i == 60 || i == 67;
    EXPECT_EQ(otherLines[i].ends_with("KS-zz9-Q"), carries) << "line " << i + 1;
  }
  // The program gets the code in its environment, never on its command line.
  EXPECT_EQ(otherLines[67], "set KESTRUNE_CLAIM_CODE=KS-zz9-Q");
  EXPECT_EQ(otherLines[68], "\"%BIN%\\kestrune-agent.exe\" install");
}

TEST(PackText, ReadmeIsTheGoldenUtf8File) {
  std::string r = packReadme(3, 172800);
  EXPECT_EQ(r, golden("README-3-codes-2-days.txt"));
  EXPECT_TRUE(r.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(r.find('\r'), std::string::npos);
  EXPECT_TRUE(r.ends_with("）\n"));
}

TEST(PackText, LifetimeWording) {
  struct Case {
    int64_t ttl;
    const char* wording;
  } cases[] = {
      {172800, "2 天"}, {86400, "1 天"}, {86399, "1439 分钟"}, {3600, "60 分钟"},
      {59, "0 分钟"},   {0, "30 分钟"},  {-7200, "30 分钟"},
  };
  for (const auto& c : cases) {
    auto lines = splitLines(packReadme(7, c.ttl), "\n");
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "共 7 个装机码，对应 7 台机器。每个码只能用在一台机器上。");
    EXPECT_EQ(lines[3],
              std::string("装机码有效期：") + c.wording + "（过期后未用的码作废，需要重新生成）。")
        << "ttl " << c.ttl;
  }
}

// --- the export, read back with libzip ------------------------------------

TEST_F(PackWorld, ExportWritesEntriesInOrderWithTheirMethodsModesAndBytes) {
  std::vector<std::string> codes = {"KS-ABCD-1234", "KS-EFGH-5678", "KS-ijkl-90"};
  Json reply = post({{"codes", codes}, {"ttl", 172800}});

  ASSERT_EQ(reply["ok"], true) << reply.dump();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "dir", "ok", "path", "size"}));
  EXPECT_EQ(reply["path"], downloadsPack());
  EXPECT_EQ(reply["dir"], home + "/Downloads");
  EXPECT_EQ(reply["count"], 3);
  EXPECT_EQ(reply["size"], static_cast<int64_t>(fs::file_size(downloadsPack())));

  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kestrune-agent.exe", "install-01-KS-ABCD-1234.bat",
                                             "install-02-KS-EFGH-5678.bat",
                                             "install-03-KS-ijkl-90.bat", "README.txt"}));

  const ZipEntry& x = entries[0];
  EXPECT_EQ(x.method, ZIP_CM_STORE);
  EXPECT_EQ(x.opsys, ZIP_OPSYS_UNIX);
  EXPECT_EQ(x.attributes >> 16, 0100755u);
  EXPECT_EQ(x.data, exe);

  std::string bat = golden("install-01-KS-ABCD-1234.bat");
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
    EXPECT_EQ(entries[i].opsys, ZIP_OPSYS_UNIX) << entries[i].name;
    EXPECT_EQ(entries[i].attributes >> 16, 0100644u) << entries[i].name;  // not world-writable
    EXPECT_EQ(entries[i].data, replaceAll(bat, "KS-ABCD-1234", codes[i - 1])) << entries[i].name;
  }
  EXPECT_EQ(entries[4].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[4].opsys, ZIP_OPSYS_UNIX);
  EXPECT_EQ(entries[4].attributes >> 16, 0100644u);
  EXPECT_EQ(entries[4].data, golden("README-3-codes-2-days.txt"));

  EXPECT_TRUE(tmpLeftovers().empty());
  EXPECT_FALSE(fs::exists(home + "/Downloads/.ks-write-test"));
}

TEST_F(PackWorld, EntryNumbersHaveAtLeastTwoDigitsAndAbsentTtlReadsThirtyMinutes) {
  std::vector<std::string> codes;
  for (int i = 1; i <= 12; ++i) codes.push_back("KS-N" + std::to_string(i));
  Json reply = post({{"codes", codes}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();

  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 14u);
  EXPECT_EQ(entries[1].name, "install-01-KS-N1.bat");
  EXPECT_EQ(entries[9].name, "install-09-KS-N9.bat");
  EXPECT_EQ(entries[12].name, "install-12-KS-N12.bat");
  auto lines = splitLines(entries[13].data, "\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "共 12 个装机码，对应 12 台机器。每个码只能用在一台机器上。");
  EXPECT_EQ(lines[3], "装机码有效期：30 分钟（过期后未用的码作废，需要重新生成）。");
}

TEST_F(PackWorld, ExistingPackInDownloadsIsReplaced) {
  writeFile(downloadsPack(), "an older pack");
  Json reply = post({{"codes", {"KS-A"}}, {"ttl", 60}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "install-01-KS-A.bat");
}

// Two exports at once work in separate temporary folders; the later save
// replaces the earlier file, which is a whole pack either way.
TEST_F(PackWorld, ConcurrentExportsBothSucceed) {
  Json replies[2];
  {
    std::jthread a([&] { replies[0] = post({{"codes", {"KS-A", "KS-B"}}, {"ttl", 60}}); });
    std::jthread b([&] { replies[1] = post({{"codes", {"KS-C", "KS-D"}}, {"ttl", 60}}); });
  }
  EXPECT_EQ(replies[0]["ok"], true) << replies[0].dump();
  EXPECT_EQ(replies[1]["ok"], true) << replies[1].dump();
  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, exe);
  EXPECT_TRUE(tmpLeftovers().empty());
}

// One pack holds as many codes as one claim hands out; more are refused
// whole, before anything is written, however large the request.
TEST_F(PackWorld, AtMostFiftyCodesPerPack) {
  auto codes = [](size_t n) {
    std::vector<std::string> v;
    for (size_t i = 1; i <= n; ++i) v.push_back("KS-MANY-" + std::to_string(i));
    return v;
  };
  Json fifty = post({{"codes", codes(50)}, {"ttl", 60}});
  ASSERT_EQ(fifty["ok"], true) << fifty.dump();
  EXPECT_EQ(fifty["count"], 50);
  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 52u);
  EXPECT_EQ(entries[50].name, "install-50-KS-MANY-50.bat");
  fs::remove(downloadsPack());

  for (size_t n : {size_t{51}, size_t{99999}}) {
    Json reply = post({{"codes", codes(n)}, {"ttl", 60}});
    EXPECT_EQ(reply, (Json{{"error", fmt::format("一个装机包最多 50 个装机码（这次有 {} 个），"
                                                 "请分几次导出",
                                                 n)},
                           {"ok", false}}))
        << n;
  }
  EXPECT_FALSE(fs::exists(downloadsPack()));
  EXPECT_TRUE(tmpLeftovers().empty());
}

// The pack carries every code: it is the owner's alone, whether it is moved
// into place or copied across file systems, and whatever the umask lets
// through. The saved file is libzip's temporary renamed, so its mode is the
// temporary's too.
TEST_F(PackWorld, PackIsWrittenForTheOwnerOnly) {
  struct Case {
    const char* name;
    bool crossDevice;
  };
  for (const Case& c : {Case{"moved", false}, Case{"copied", true}}) {
    fs::remove(downloadsPack());
    if (c.crossDevice) env.failOpOnce("rename", "rename: Invalid cross-device link");
    mode_t old = ::umask(0);
    Json reply = post({{"codes", {"KS-A", "KS-B"}}, {"ttl", 60}});
    ::umask(old);
    ASSERT_EQ(reply["ok"], true) << c.name << " " << reply.dump();
    struct stat st {};
    ASSERT_EQ(::stat(downloadsPack().c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(readZip(downloadsPack()).size(), 4u) << c.name;
    EXPECT_TRUE(tmpLeftovers().empty()) << c.name;
  }
}

// A disk that fills while the archive is written fails the export; no
// truncated pack is saved and the temporary folder goes.
TEST_F(PackWorld, WriteFailureWhileZippingSavesNothing) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = exe.size() / 2;  // the executable entry alone does not fit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Json reply = post({{"codes", {"KS-A"}}, {"ttl", 60}});
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(reply, (Json{{"error", "打包失败"}, {"ok", false}}));
  EXPECT_FALSE(fs::exists(downloadsPack()));
  EXPECT_TRUE(tmpLeftovers().empty());
}

// The codes are pasted into batch files run as administrator and into entry
// names: any character outside the center's shape refuses the whole export.
TEST_F(PackWorld, CodesOutsideTheCenterShapeRefuseTheExport) {
  const std::vector<std::string> refused = {
      "KS-AB\"CD",
      "KS-A&calc",
      "KS-A|B",
      "KS-%PATH%",
      "KS-A^B",
      "KS-<x>",
      "KS-a>b",
      "KS-../x",
      "KS-a\\b",
      "KS-A\r\nB",
      "KS-A\nB",
      "KS-A B",
      "KS-A;B",
      "ks-abcd",
      "AB-1234",
      "KS",
      "",
      "KS-中文",
      "KS-A\tB",
      "KSX-1",
      // The center's shape: groups joined by single hyphens, 64 characters at most.
      "KS-",
      "KS--x-",
      "KS-A--B",
      "KS-A-",
      "KS-" + std::string(62, 'A'),
      "KS-" + std::string(70000, 'A'),
  };
  for (const auto& bad : refused) {
    Json reply = post({{"codes", {"KS-GOOD-1", bad}}, {"ttl", 3600}});
    EXPECT_EQ(reply, (Json{{"error", "装机码格式不对：" + bad}, {"ok", false}})) << bad;
  }
  EXPECT_FALSE(fs::exists(downloadsPack()));
  EXPECT_TRUE(tmpLeftovers().empty());

  for (const std::string& good :
       {std::string("KS-ABCD-1234"), std::string("KS-abc-09"), std::string("KS-A"),
        "KS-" + std::string(61, 'A'), std::string("KS-A-B-C")}) {
    EXPECT_TRUE(packCodeOK(good)) << good;
  }
}

TEST_F(PackWorld, RequestErrors) {
  EXPECT_EQ(hPackExportJSON("GET", R"({"codes":["KS-A"]})", env),
            (Json{{"error", "method"}, {"ok", false}}));
  for (const char* body : {"", "nope", "[]", R"({"codes":"KS-A"})", R"({"codes":[1]})",
                           R"({"codes":["KS-A"],"ttl":1.5})", R"({"codes":["KS-A"],"ttl":"60"})"}) {
    EXPECT_EQ(hPackExportJSON("POST", body, env), (Json{{"error", "参数错误"}, {"ok", false}}))
        << body;
  }
  for (const char* body : {"{}", "null", R"({"codes":[]})", R"({"codes":null,"ttl":60})"}) {
    EXPECT_EQ(hPackExportJSON("POST", body, env),
              (Json{{"error", "没有装机码可导出（先生成装机码）"}, {"ok", false}}))
        << body;
  }
  EXPECT_FALSE(fs::exists(downloadsPack()));
  EXPECT_TRUE(tmpLeftovers().empty());
}

TEST_F(PackWorld, ExecutableProblems) {
  Json body = {{"codes", {"KS-A"}}, {"ttl", 60}};

  env.self = root + "/nowhere/kestrune";
  Json missing = post(body);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_TRUE(
      missing["error"].get<std::string>().starts_with("找不到装机程序（kestrune-agent.exe）"))
      << missing;

  // A folder where the executable should be cannot be read as one.
  std::string big = root + "/big/kestrune";
  writeFile(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kPackSelfExeLimit)), 0);
  fs::create_directories(root + "/big/kestrune-agent.exe");
  env.file(root + "/big/kestrune-agent.exe", fakePE());
  env.self = big;
  EXPECT_EQ(post(body), (Json{{"error", "读取装机程序失败"}, {"ok", false}}));

  EXPECT_FALSE(fs::exists(downloadsPack()));
  EXPECT_TRUE(tmpLeftovers().empty());
}

TEST_F(PackWorld, VersionOfThePackedProgram) {
  struct Case {
    std::string says;
    int exitCode;
    bool ok;
  } cases[] = {
      {"Kestrune client 0.4.18 (linux/amd64)", 0, false},
      {"Kestrune client 0.4.19 (linux/amd64)", 0, true},
      {"Kestrune client dev build", 0, true},        // no version field: let through
      {"Kestrune client 0.4.18 (broken)", 1, true},  // cannot ask: let through
  };
  for (const auto& c : cases) {
    exe = standInExe(c.says, c.exitCode);
    writeFile(self, exe, 0755);
    fs::remove(downloadsPack());
    Json reply = post({{"codes", {"KS-A"}}, {"ttl", 60}});
    if (c.ok) {
      EXPECT_EQ(reply["ok"], true) << c.says << ": " << reply.dump();
      EXPECT_TRUE(fs::exists(downloadsPack())) << c.says;
    } else {
      EXPECT_EQ(reply, (Json{{"error",
                              "装机程序版本不一致（包内 0.4.18，客户端 0.4.19），请重启客户端后再导"
                              "出；如仍不行请重新安装最新版客户端"},
                             {"ok", false}}));
      EXPECT_FALSE(fs::exists(downloadsPack()));
    }
  }
  EXPECT_TRUE(tmpLeftovers().empty());
}

TEST(PackVersion, FirstFieldWithDigitAndTwoDots) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"Kestrune client 0.4.18 (linux/amd64)\n", "0.4.18"},
      {"v0.4.18 1.2.3", "1.2.3"},
      {"1.2 1.2.3.4 10.20.30-rc1 0.4.1", "10.20.30-rc1"},
      {"\t\n  0.4.19\r\n", "0.4.19"},
      {"version one.two.three", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionField(c.out), c.want) << c.out;
}

TEST_F(PackWorld, ExeVersionRunsWithVersionArgumentAndIsBoundedInTime) {
  std::string echoArgs = root + "/echo-args";
  writeFile(echoArgs, "#!/bin/sh\necho \"x $# $1 1.2.3\"\n", 0755);
  EXPECT_EQ(exeVersion(env, echoArgs), "1.2.3");
  writeFile(echoArgs, "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = version ] && echo 0.4.19\n", 0755);
  EXPECT_EQ(exeVersion(env, echoArgs), "0.4.19");

  // Hung, or gone but leaving a child on the output: killed at the limit.
  for (const char* body : {"sleep 30\n", "(sleep 30 &)\necho 0.4.18\n"}) {
    std::string hang = root + "/hang";
    writeFile(hang, std::string("#!/bin/sh\n") + body, 0755);
    auto t0 = std::chrono::steady_clock::now();
    auto v = exeVersion(env, hang, std::chrono::milliseconds(300));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(v.has_value()) << body;
    EXPECT_LT(took, std::chrono::seconds(5)) << body;
  }

  std::string notExec = root + "/data.bin";
  writeFile(notExec, "\x7f garbage", 0755);
  EXPECT_FALSE(exeVersion(env, notExec).has_value());
  EXPECT_FALSE(exeVersion(env, root + "/missing").has_value());
}

// --- which executable ----------------------------------------------------

TEST_F(PackWorld, FindCLIExeTakesTheFirstCandidateThatQualifies) {
  std::string dir = root + "/app/bin";
  std::string me = dir + "/kestrune";
  std::string beside = dir + "/kestrune-agent.exe";
  std::string packaged = root + "/app/lib/kestrune/kestrune-agent.exe";  // the Debian package's
  std::string dist = root + "/app/client/dist/kestrune-windows-amd64.exe";
  auto sized = [](const std::string& p, off_t size) {
    writeFile(p, "");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  };

  for (const auto& p : {me, beside, packaged, dist}) env.file(p, fakePE());

  sized(me, static_cast<off_t>(kPackSelfExeLimit - 1));
  writeFile(beside, "x");
  writeFile(packaged, "x");
  writeFile(dist, "x");
  EXPECT_EQ(findCLIExe(env, me), me);

  sized(me, static_cast<off_t>(kPackSelfExeLimit));  // 50 MiB is not below 50 MiB
  EXPECT_EQ(findCLIExe(env, me), beside);
  fs::remove(beside);
  EXPECT_EQ(findCLIExe(env, me), packaged);
  fs::remove(packaged);
  EXPECT_EQ(findCLIExe(env, me), dist);
  fs::remove(dist);
  EXPECT_EQ(findCLIExe(env, me), "");

  writeFile(beside, "x");
  EXPECT_EQ(findCLIExe(env, dir + "/deleted-self"), beside);
  EXPECT_EQ(findCLIExe(env, ""), "");

  std::string real = platformOs()->selfExe();
  EXPECT_TRUE(fs::path(real).is_absolute()) << real;
  EXPECT_TRUE(fs::exists(real)) << real;
}

TEST_F(PackWorld, OnlyAWindowsProgramGoesIntoThePack) {
  auto os = platformOs();
  struct Case {
    const char* name;
    std::string bytes;
    bool windows;
  } cases[] = {
      {"pe", fakePE(), true},
      {"elf",
       "\x7f"
       "ELF\x02\x01\x01" +
           std::string(64, '\0'),
       false},
      {"script", "#!/bin/sh\necho 0.4.19\n" + std::string(64, ' '), false},
      {"mz without pe", fakePE().replace(0x40, 2, "NE"), false},
      {"pe offset past the end", fakePE().replace(0x3C, 1, "\x7f"), false},
      {"short", "MZ", false},
  };
  for (const auto& c : cases) {
    std::string p = root + "/probe-" + std::to_string(&c - cases);
    writeFile(p, c.bytes, 0755);
    EXPECT_EQ(isWindowsExe(*os, p), c.windows) << c.name;
  }
  EXPECT_FALSE(isWindowsExe(*os, root + "/missing"));

  // The running program is a Linux one (the script stand-in read as it is):
  // refused, naming what is missing and where, and nothing is saved.
  testing::FakeOs plain;
  plain.realSpawn = true;
  plain.self = self;
  plain.home = home;
  plain.temp = tmp;
  Json body = {{"codes", {"KS-A"}}, {"ttl", 60}};
  Json r = hPackExportJSON("POST", body.dump(), plain);
  EXPECT_EQ(r["ok"], false);
  std::string err = r.value("error", "");
  EXPECT_TRUE(err.starts_with("找不到装机程序（kestrune-agent.exe）：")) << err;
  EXPECT_NE(err.find("Windows 版"), std::string::npos) << err;
  EXPECT_NE(err.find(root + "/bin"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(downloadsPack()));

  // The Windows build beside it is what the pack carries, byte for byte.
  writeFile(root + "/bin/kestrune-agent.exe", fakePE(), 0755);
  r = hPackExportJSON("POST", body.dump(), plain);
  ASSERT_EQ(r["ok"], true) << r;
  auto entries = readZip(downloadsPack());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "kestrune-agent.exe");
  EXPECT_EQ(entries[0].data, fakePE());
  EXPECT_TRUE(tmpLeftovers().empty());
}

// --- where the zip is saved ----------------------------------------------

TEST_F(PackWorld, ReadOnlyDownloadsFallsThroughToDesktop) {
  readOnlyOrSkip(home + "/Downloads");
  Json reply = post({{"codes", {"KS-A"}}, {"ttl", 60}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["path"], home + "/Desktop/" + kPackFileName);
  EXPECT_EQ(reply["dir"], home + "/Desktop");
  EXPECT_EQ(readZip(home + "/Desktop/" + kPackFileName).size(), 3u);
  EXPECT_FALSE(fs::exists(downloadsPack()));
}

TEST_F(PackWorld, SaveSkipsWhatIsNotAFolderAndEndsInTmpdirWithoutHome) {
  std::string src = root + "/made.zip";

  // Downloads is a file, so Desktop.
  fs::remove(home + "/Downloads");
  writeFile(home + "/Downloads", "not a folder");
  writeFile(src, "zip bytes");
  EXPECT_EQ(savePackTo(src, "p.zip", env), home + "/Desktop/p.zip");

  // No Downloads, no Desktop: the home folder itself.
  fs::remove_all(home + "/Desktop");
  writeFile(src, "zip bytes");
  EXPECT_EQ(savePackTo(src, "p.zip", env), home + "/p.zip");

  // No home: TMPDIR.
  env.home.clear();
  writeFile(src, "zip bytes");
  EXPECT_EQ(savePackTo(src, "p.zip", env), tmp + "/p.zip");
  EXPECT_EQ(readFile(tmp + "/p.zip"), "zip bytes");
  EXPECT_FALSE(fs::exists(src));

  // Nothing that exists.
  env.temp = root + "/no-such-tmp";
  writeFile(src, "zip bytes");
  auto r = savePackTo(src, "p.zip", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "没有可写的目录");
  EXPECT_TRUE(fs::exists(src));
}

// In a shared folder the pack's name may already be taken by another user's
// file: it is neither replaced nor written into.
TEST_F(PackWorld, SaveNeverUsesAnotherUsersFile) {
  env.home.clear();
  std::string theirs = tmp + "/p.zip";
  writeFile(theirs, "their file", 0666);
  if (::chown(theirs.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "cannot give a file to another user here";
  std::string src = root + "/made.zip";
  writeFile(src, "zip bytes");
  auto r = savePackTo(src, "p.zip", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, theirs + " 属于其他用户");
  EXPECT_EQ(readFile(theirs), "their file");
  struct stat sb {};
  ASSERT_EQ(::stat(theirs.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 65534u);
}

// The copy creates its destination: an existing file or a planted link there
// makes it fail and stays as it was.
TEST_F(PackWorld, CopyCreatesItsDestinationExclusively) {
  std::string src = root + "/made.zip", dst = tmp + "/copy.zip", link = tmp + "/link.zip";
  std::string target = root + "/target";
  writeFile(src, "zip bytes");
  writeFile(dst, "already here");
  writeFile(target, "not to be touched");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(copyFileStream(env, src, dst).has_value());
  EXPECT_EQ(readFile(dst), "already here");
  EXPECT_FALSE(copyFileStream(env, src, link).has_value());
  EXPECT_EQ(readFile(target), "not to be touched");
  std::string fresh = tmp + "/fresh.zip";
  ASSERT_TRUE(copyFileStream(env, src, fresh).has_value());
  EXPECT_EQ(readFile(fresh), "zip bytes");
}

TEST_F(PackWorld, SaveWithEmptyTmpdirUsesSlashTmp) {
  env.home.clear();
  env.temp.clear();
  std::string name = "ks-pack-test-" + std::to_string(::getpid()) + ".zip";
  std::string src = root + "/made.zip";
  writeFile(src, "zip bytes");
  auto r = savePackTo(src, name, env);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(*r, "/tmp/" + name);
  EXPECT_EQ(readFile(*r), "zip bytes");
  fs::remove(*r);
}

TEST_F(PackWorld, SaveReportsTheLastUnwritableFolder) {
  env.home.clear();
  readOnlyOrSkip(tmp);
  std::string src = root + "/made.zip";
  writeFile(src, "zip bytes");
  auto r = savePackTo(src, "p.zip", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, tmp + " 不可写");
}

// A move across file systems fails; the pack is then copied.
TEST_F(PackWorld, FailedMoveFallsBackToACopy) {
  env.failOpOnce("rename", "rename: Invalid cross-device link");
  Json reply = post({{"codes", {"KS-A", "KS-B"}}, {"ttl", 60}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The failed move, then the copy's rename within the destination folder.
  auto renames = env.callsOf("rename");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_TRUE(renames[1].ends_with(" " + downloadsPack())) << renames[1];
  EXPECT_EQ(reply["path"], downloadsPack());
  auto entries = readZip(downloadsPack());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, exe);
  EXPECT_TRUE(tmpLeftovers().empty());
}

// Without a home, a folder squatting on the pack's name in TMPDIR defeats
// both the move and the copy: the export fails and leaves nothing.
TEST_F(PackWorld, NoPlaceToSaveFailsAndCleansUp) {
  env.home.clear();
  fs::create_directories(tmp + "/" + kPackFileName + "/occupied");
  Json reply = post({{"codes", {"KS-A"}}, {"ttl", 60}});
  ASSERT_EQ(reply["ok"], false);
  std::string err = reply["error"];
  EXPECT_TRUE(err.starts_with("保存到下载目录失败：")) << err;
  EXPECT_NE(err.find(tmp + "/" + kPackFileName), std::string::npos) << err;
  EXPECT_TRUE(tmpLeftovers().empty());
}

TEST_F(PackWorld, TemporaryPlaceMissing) {
  env.temp = root + "/no-such-tmp";
  EXPECT_EQ(post({{"codes", {"KS-A"}}, {"ttl", 60}}),
            (Json{{"error", "创建临时目录失败"}, {"ok", false}}));
  EXPECT_FALSE(fs::exists(downloadsPack()));
}

TEST_F(PackWorld, CopyFileStreamRemovesAPartialDestination) {
  std::string dst = root + "/copy.zip";
  // A folder opens for reading but fails on the first read.
  auto r = copyFileStream(env, root + "/bin", dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(dst));

  EXPECT_FALSE(copyFileStream(env, root + "/missing", dst).has_value());
  EXPECT_FALSE(fs::exists(dst));

  // A link planted at the destination is not followed.
  std::string victim = root + "/victim";
  writeFile(victim, "keep me");
  fs::create_symlink(victim, dst);
  EXPECT_FALSE(copyFileStream(env, self, dst).has_value());
  EXPECT_EQ(readFile(victim), "keep me");
}

}  // namespace
}  // namespace kestrune
