// The Windows build (kestrune-agent.exe) run under Wine against the tests'
// fake center on loopback: the command line's texts and exit statuses, the
// WinHTTP transport's failure texts beside the libcurl ones, the install
// command with a stand-in powershell.exe, and the pack the Linux build
// exports.
//
// Every run gets its own profile folder and ProgramData (through
// with-env.exe: Wine sets both itself otherwise) and its own record folder
// for the stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/pack.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::RawServer;
using testing::readFile;
using testing::runCommand;

const std::string kWindowsExe = std::string(KESTRUNE_WINDOWS_DIR) + "/kestrune-agent.exe";
const std::string kHelpers = std::string(KESTRUNE_WINDOWS_DIR) + "/helpers";

// Wine sees the Linux file system as drive Z:.
std::string winPath(const std::string& unixPath) {
  std::string w = "Z:" + unixPath;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}
std::string unixPath(const std::string& winPathText) {
  std::string p = winPathText.substr(winPathText.rfind(':') + 1);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : lines(text))
    if (l == line) return true;
  return false;
}

// One test's Windows world: a profile, a ProgramData and the stand-in's records.
class WineWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kWindowsExe)) << kWindowsExe;
    root = home.path() + "/win";
    // A user name with a space, an apostrophe and Chinese letters, as profiles often have.
    profile = root + "/小明 o'profile";
    localAppData = profile + "/AppData/Local";
    programData = root + "/ProgramData";
    records = root + "/records";
    for (const auto& d : {localAppData, programData, records}) fs::create_directories(d);
  }

  testing::RunResult win(const std::vector<std::string>& args, const std::string& exe = kWindowsExe,
                         const std::vector<std::string>& moreEnv = {}) {
    return winAt(winPath(exe), args, moreEnv);
  }
  // The same for a program named by its Windows path.
  testing::RunResult winAt(const std::string& windowsExe, const std::vector<std::string>& args,
                           const std::vector<std::string>& moreEnv = {}) {
    std::vector<std::string> argv = {KESTRUNE_WINE,
                                     kHelpers + "/with-env.exe",
                                     "USERPROFILE=" + winPath(profile),
                                     "LOCALAPPDATA=" + winPath(localAppData),
                                     "ProgramData=" + winPath(programData),
                                     "--",
                                     windowsExe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"WINEPREFIX=" KESTRUNE_WINE_PREFIX, "WINEDEBUG=-all",
                                    "KESTRUNE_STANDIN_DIR=" + winPath(records), "KESTRUNE_CENTER="};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    auto r = runCommand(argv, env, false, 120);
    r.out = withoutCR(r.out);
    return r;
  }

  // What the stand-in recorded for its n-th run ("" when it did not run).
  std::string record(int n) const {
    return withoutCR(readFile(records + "/run-" + std::to_string(n) + ".txt"));
  }
  static std::string field(const std::string& rec, const std::string& key) {
    for (const auto& l : lines(rec))
      if (l.starts_with(key + "=")) return l.substr(key.size() + 1);
    return "";
  }
  static std::vector<std::string> args(const std::string& rec) {
    std::vector<std::string> out;
    for (const auto& l : lines(rec))
      if (l.starts_with("arg=")) out.push_back(l.substr(4));
    return out;
  }

  testing::TempHome home;
  std::string root, profile, localAppData, programData, records;
};

TEST_F(WineWorld, VersionHelpAndTheCommandLinesStatuses) {
  auto v = win({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Kestrune client 0.4.19 (windows/amd64)\n");

  // The program's name is shown without its folder (backslashes) and ".exe".
  auto h = win({"--help"});
  EXPECT_EQ(h.status, 0);
  auto l = lines(h.out);
  ASSERT_GE(l.size(), 5u) << h.out;
  EXPECT_EQ(l[0], "Kestrune 客户端 0.4.19");
  EXPECT_EQ(
      l[4],
      "  kestrune-agent install <装机码> [选项]   在**本机**安装一个节点（免登录，适合批量）");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"install"}, 2, "用法：install <装机码>   （装机码在客户端窗口里生成）"},
      {{"install", "--creds", "C:\\x.env"},
       2,
       "用法：install <装机码>   （装机码在客户端窗口里生成）"},
      {{"install", "   "}, 2, "装机码不能为空"},
      // Unicode white space is white space too (a pasted ideographic space).
      {{"install", "\u3000\u00a0"}, 2, "装机码不能为空"},
      {{"--frobnicate"}, 2, "Kestrune 客户端 0.4.19"},
      // No window here: the hint names only commands this build has.
      {{},
       2,
       "这个版本编译时没有带窗口界面（KESTRUNE_WITH_WINDOW=OFF）。请用命令行：install / "
       "uninstall / status / version。"},
      {{"agent"},
       2,
       "这个 Windows 版本只带命令行（kestrune-agent.exe）：没有 agent 模式。请用 install / "
       "uninstall "
       "/ status / version。"},
  };
  for (const auto& c : cases) {
    auto r = win(c.args);
    std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << ": " << r.out;
    EXPECT_EQ(lines(r.out).at(0), c.firstLine) << what;
  }
}

// The Windows twin's checked file calls do what the POSIX twin's do: a
// folder is no file to read, an existing name is never created over, reads by
// handle and at an offset, and a replaced file is another file.
TEST_F(WineWorld, CheckedFileCallsOfTheWindowsTwin) {
  const std::string dir = root + "/files";
  fs::create_directories(dir);
  auto r = runCommand({KESTRUNE_WINE, kHelpers + "/os-files.exe", winPath(dir)},
                      {"WINEPREFIX=" KESTRUNE_WINE_PREFIX, "WINEDEBUG=-all"}, false, 120);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> expected = {"read=secret",
                                             "readOwned=yes",
                                             "readShort=sec",
                                             "readFolder=refused",
                                             "openReadFolder=refused",
                                             "exclusiveExisting=refused",
                                             "exclusiveFresh=ok",
                                             "writeAll=ok",
                                             "sync=ok",
                                             "handleSize=300000",
                                             "truncate=ok",
                                             "afterTruncate=ab",
                                             "openRead=ok",
                                             "readSome1=a",
                                             "readSomeRest=b",
                                             "readSomeEnd=",
                                             "readAt1=b",
                                             "readAtPastEnd=",
                                             "replacedIsAnotherFile=yes",
                                             "sameVolume=yes",
                                             "userId=-1",
                                             "processors=some"};
  EXPECT_EQ(lines(withoutCR(r.out)), expected);
  EXPECT_EQ(readFile(dir + "/secret"), "secret") << "the refused create left it alone";
}

TEST_F(WineWorld, StatusAgainstTheFakeCenter) {
  FakeServer center;
  center.on("GET", "/api/me", [](const httplib::Request& req) {
    if (req.get_header_value("Authorization") != "Bearer tok-1")
      return testing::json(R"({"error":{"message":"登录已失效"}})", 401);
    return testing::json(R"({"account":{"name":"小明","username":"xm"},"nodes":[
      {"node_id":"n1","name":"网吧-01","state":"online","gpu":"RTX 4090","quant":"IQ2_XS"}]})");
  });
  center.onJson("GET", "/api/public",
                R"({"online_nodes":3,"total_nodes":9,"tokens_served":12345})");

  // Signed out: the public figures.
  auto out = win({"status", "--center", center.url() + "/"});
  EXPECT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.out, "未登录。平台当前：在线 3 / 共 9 台，累计 12345 tokens\n");

  // The session stored in the profile's state directory is used.
  home.write("win/小明 o'profile/.kestrune/session.json",
             R"({"center":"https://elsewhere","token":"tok-1","account":{}})");
  auto in = win({"--center", center.url(), "status"});
  EXPECT_EQ(in.status, 0) << in.out;
  // Padded to 24 code points ("网吧-01" is five), then one space.
  EXPECT_EQ(in.out, "账号：小明（xm）\n设备 1 台：\n  网吧-01" + std::string(19, ' ') +
                        " online   RTX 4090 IQ2_XS\n");
  auto reqs = center.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().header("User-Agent"), "kestrune-client/0.4.19");
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer tok-1");
}

// An HTTPS center whose certificate nobody trusts (self-signed for 127.0.0.1).
class UntrustedTls {
 public:
  explicit UntrustedTls(const std::string& dir) {
    std::string key = dir + "/k.pem", crt = dir + "/c.pem";
    auto r = runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                         "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", crt},
                        {}, true);
    if (r.status != 0) return;
    srv_ = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
    srv_->Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~UntrustedTls() {
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

// The same failures through WinHTTP (Windows build) and libcurl (Linux
// build) read the same: same words, same retries, same status.
TEST_F(WineWorld, TransportFailuresReadAsOnLinux) {
  struct Case {
    const char* name;
    std::function<std::string()> start;  // the center's address
    bool exact;                          // whole line equal; else the hint only
    const char* hint;
    // What the Windows line must say when it differs: Wine's WinHTTP reports
    // an untrusted certificate as a secure-channel error, where Windows
    // sends the certificate's flags (not tried here).
    const char* windowsHint = nullptr;
  };
  std::unique_ptr<RawServer> raw;
  std::unique_ptr<FakeServer> fake;
  std::unique_ptr<UntrustedTls> tls;
  Case cases[] = {
      {"refused", [] { return "http://127.0.0.1:" + std::to_string(testing::closedPort()); }, true,
       "（连接被拒："},
      {"reset",
       [&] {
         raw = std::make_unique<RawServer>(RawServer::resetAtOnce());
         return raw->url();
       },
       false, "已自动重试 3 次仍未成功"},
      {"eof",
       [&] {
         raw = std::make_unique<RawServer>(RawServer::closeSilently());
         return raw->url();
       },
       true, "EOF"},
      {"truncated body",
       [&] {
         raw = std::make_unique<RawServer>(
             RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Type: "
                                  "application/json\r\nContent-Length: 100\r\n\r\n{\"x\":"));
         return raw->url();
       },
       true, "unexpected end of JSON input"},
      {"error bodies",
       [&] {
         fake = std::make_unique<FakeServer>();
         fake->onJson("GET", "/api/me", "", 401);
         fake->onJson("GET", "/api/public", R"({"error":{"message":"维护中"}})", 503);
         return fake->url();
       },
       true, "登录已失效，请重新登录"},
      {"oversized reply header",
       [&] {
         std::string pad;
         for (int i = 0; i < 200; ++i)
           pad += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
         raw = std::make_unique<RawServer>(
             RawServer::truncated("HTTP/1.1 200 OK\r\n" + pad +
                                  "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
         return raw->url();
       },
       true, "对方的回复头超过 64 KiB 上限"},
      {"bad address", [] { return std::string("http://bad host"); }, true, "invalid URL"},
      {"untrusted certificate",
       [&] {
         tls = std::make_unique<UntrustedTls>(root);
         return tls->ok() ? tls->url() : std::string();
       },
       false, "（证书校验失败：检查本机时间是否正确、是否有代理劫持 HTTPS）", "\": tls: "},
  };
  for (auto& c : cases) {
    raw.reset();
    fake.reset();
    tls.reset();
    std::string url = c.start();
    if (url.empty()) {
      ADD_FAILURE() << c.name << ": openssl cannot make a certificate here";
      continue;
    }
    auto linux = runCommand({KESTRUNE_BINARY, "status", "--center", url},
                            {"HOME=" + home.path(), "KESTRUNE_CENTER="}, false, 120);
    int linuxConns = raw ? raw->connections() : 0;
    auto windows = win({"status", "--center", url});
    int windowsConns = raw ? raw->connections() - linuxConns : 0;
    EXPECT_EQ(windows.status, 1) << c.name << ": " << windows.out;
    EXPECT_EQ(windows.status, linux.status) << c.name;
    EXPECT_NE(windows.out.find(c.windowsHint ? c.windowsHint : c.hint), std::string::npos)
        << c.name << ": " << windows.out;
    EXPECT_NE(linux.out.find(c.hint), std::string::npos) << c.name << ": " << linux.out;
    if (c.exact) {
      EXPECT_EQ(windows.out, linux.out) << c.name;
    }
    EXPECT_TRUE(windows.out.starts_with("拿不到状态： ")) << c.name << ": " << windows.out;
    EXPECT_EQ(windowsConns, linuxConns) << c.name << ": attempts differ";
  }
}

class WineInstall : public WineWorld {
 protected:
  void SetUp() override {
    WineWorld::SetUp();
    center.on("POST", "/node/claim", [](const httplib::Request& req) {
      if (req.body.find("\"KS-GOOD-") == std::string::npos)
        return testing::json(R"({"error":{"message":"装机码无效或已过期"}})", 400);
      return testing::json(R"({"center_host":"center.example","api":"https://center.example",
        "supply_key":"sk-live-SECRET-1","frp_token":"frp-SECRET-2","image":"kestrune-node:latest",
        "model":"IQ2_XS","context":65536})");
    });
  }
  FakeServer center;
};

TEST_F(WineInstall, GoodCodeThroughTheStandInsFourEndings) {
  struct Case {
    int status;
    std::string lastLine;  // the command's own closing line
  } cases[] = {
      {0, "  这台机器已经作为节点接入了。窗口里刷新即可看到它。"},
      {3,
       "\033[1;33m⏳ 需要重启一次 Windows，重启后再双击这个 bat 即可（装机码不会被消耗）。\033[0m"},
      {1, "\033[1;31m安装失败：没有拿到管理员权限，安装没有开始（什么都没改）\033[0m"},
      {1, "\033[1;31m安装失败：exit status 1\033[0m"},
  };
  int run = 0;
  for (const auto& c : cases) {
    ++run;
    auto r = win({"install", " KS-GOOD-0001 ", "--center", center.url(), "--no-idle-detect"});
    SCOPED_TRACE("run " + std::to_string(run) + ":\n" + r.out);
    EXPECT_EQ(r.status, c.status);
    auto l = lines(r.out);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l.back().empty() ? l[l.size() - 2] : l.back(), c.lastLine);
    EXPECT_TRUE(hasLine(r.out, "\033[1;36m==> 1/3 用装机码向中心换取凭据\033[0m"));
    EXPECT_TRUE(hasLine(r.out, "  中心：" + center.url()));
    EXPECT_TRUE(
        hasLine(r.out, "\033[1;36m==> 2/3 准备安装（需要管理员权限装 Docker / 拉镜像）\033[0m"));
    // The script's output, both streams, on the console ...
    EXPECT_TRUE(hasLine(r.out, "  stand-in run " + std::to_string(run)));
    EXPECT_TRUE(hasLine(r.out, "stand-in: a line on standard error"));
    // ... and in the log the batch file names.
    std::string log = withoutCR(readFile(programData + "/kestrune/install.log"));
    EXPECT_TRUE(hasLine(log, "  stand-in run " + std::to_string(run))) << log;
    EXPECT_TRUE(hasLine(log, "stand-in: a line on standard error")) << log;

    std::string rec = record(run);
    ASSERT_FALSE(rec.empty()) << "the stand-in did not run";
    std::string script = winPath(profile) + "\\.kestrune\\node-install.ps1";
    std::string creds = field(rec, "creds-path");
    EXPECT_EQ(args(rec), (std::vector<std::string>{
                             "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe",
                             "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script,
                             "-CredsFile", creds, "-NoIdleDetect"}));
    EXPECT_NE(field(rec, "script-size"), "0");
    // The secrets reached the script through the file only.
    EXPECT_NE(rec.find("KESTRUNE_SUPPLY_KEY=sk-live-SECRET-1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("KESTRUNE_FRP_TOKEN=frp-SECRET-2\n"), std::string::npos) << rec;
    EXPECT_EQ(field(rec, "cmdline").find("SECRET"), std::string::npos);
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
    // Readable by its owner alone. Windows keeps the list as given, one
    // entry for the owner; Wine keeps it as Unix modes and shows the owner
    // and SYSTEM (a file of mode 0644 would show Everyone as well).
    std::string sddl = field(rec, "creds-sddl");
    std::string owner = sddl.substr(2, sddl.find("D:") - 2);
    EXPECT_TRUE(owner.starts_with("S-1-5-21-")) << sddl;
    EXPECT_TRUE(sddl == "O:" + owner + "D:P(A;;FA;;;" + owner + ")" ||
                sddl == "O:" + owner + "D:(A;;FA;;;SY)(A;;FA;;;" + owner + ")")
        << sddl;
    // Gone once the run ended, whatever its end.
    EXPECT_TRUE(creds.starts_with(winPath(profile) + "\\.kestrune\\kestrune-creds-")) << creds;
    // The writer's process ID and sixteen random hexadecimal digits make the name.
    EXPECT_TRUE(std::regex_match(creds.substr(creds.rfind('\\') + 1),
                                 std::regex("kestrune-creds-[0-9]+-[0-9a-f]{16}\\.env")))
        << creds;
    EXPECT_FALSE(fs::exists(unixPath(creds))) << creds;
  }
  // Run 1 succeeded, so its result went; the code redeemed in run 2 ended
  // with the reboot outcome, and runs 3 and 4 went on with its kept result.
  EXPECT_EQ(center.count("/node/claim"), 2u);
}

TEST_F(WineInstall, RefusedCodeAndUninstall) {
  auto r = win({"install", "KS-BAD-0002", "--center", center.url()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(hasLine(r.out, "\033[1;31m装机码兑换失败：装机码无效或已过期\033[0m")) << r.out;
  EXPECT_TRUE(record(1).empty()) << "the installer ran after a refused code";
  EXPECT_FALSE(fs::exists(programData + "/kestrune/install.log"));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(profile + "/.kestrune", ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kestrune-creds-")) << e.path();
  }

  // The stand-in's first run ends with 0.
  auto u = win({"uninstall"});
  EXPECT_EQ(u.status, 0) << u.out;
  EXPECT_EQ(lines(u.out).at(1), "==> 卸载本机节点（保留权重卷）");
  auto a = args(record(1));
  ASSERT_EQ(a.size(), 7u) << record(1);
  EXPECT_EQ(a[6], "-Uninstall");
  EXPECT_EQ(field(record(1), "creds-path"), "");
}

// The batch file's first copy of the program sits in a folder an ordinary
// user can write. DLLs planted there under the names of WinHTTP, CNG and
// DPAPI's crypt32, native ones preferred (Windows' own order for DLLs outside
// its protected list), are never loaded: the system's serve the install. The
// control shows that an ordinary program in that folder does load them.
TEST_F(WineInstall, DllsPlantedBesideTheProgramAreNotLoaded) {
  const std::vector<std::string> nativeFirst = {"WINEDLLOVERRIDES=winhttp,bcrypt,crypt32=n,b"};
  const char* planted[] = {"winhttp.dll", "bcrypt.dll", "crypt32.dll"};
  std::string dir = root + "/kestrune-pack";
  fs::create_directories(dir);
  fs::copy_file(kWindowsExe, dir + "/kestrune-agent.exe");
  fs::copy_file(kHelpers + "/load-dll.exe", dir + "/load-dll.exe");
  for (const char* dll : planted) fs::copy_file(kHelpers + "/planted/" + dll, dir + "/" + dll);

  for (const char* dll : planted) {
    auto control = win({dll}, dir + "/load-dll.exe", nativeFirst);
    EXPECT_EQ(control.status, 0) << dll;
    ASSERT_TRUE(fs::exists(dir + "/" + dll + ".loaded")) << dll << ": the plant does not work here";
    fs::remove(dir + "/" + dll + ".loaded");
  }

  // The reboot outcome, so that the redeemed result is kept (sealed by DPAPI).
  std::vector<std::string> env = nativeFirst;
  env.push_back("KESTRUNE_STANDIN_EXITS=3");
  auto r = win({"install", "KS-GOOD-0001", "--center", center.url(), "--no-idle-detect"},
               dir + "/kestrune-agent.exe", env);
  for (const char* dll : planted) {
    EXPECT_FALSE(fs::exists(dir + "/" + dll + ".loaded")) << dll << " was loaded";
  }
  // The system's WinHTTP reached the center, the install went on, and the
  // system's DPAPI sealed the result.
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(center.count("/node/claim"), 1u);
  EXPECT_TRUE(std::regex_search(field(record(1), "creds-path"),
                                std::regex("kestrune-creds-[0-9]+-[0-9a-f]{16}\\.env$")))
      << record(1);
  EXPECT_TRUE(fs::exists(programData + "/kestrune/redeem/redeemed.dat"));
}

// The pack's batch file double-clicked on a USB stick, twice with the same
// code, as after the restart its first run asks for. Its unelevated copy
// stages the pack in the user's own folder and asks for elevation (the
// stand-in PowerShell says yes at once); the elevated copy there puts the
// program and itself into %ProgramFiles%\Kestrune, over an older program,
// and the install runs from that copy. Old files in the ProgramData folder
// that earlier packs used are not run. The second run installs with the
// credentials the first one redeemed: the center sees one redeem. What is
// kept between the runs lies in an administrators-only folder under
// ProgramData, sealed, and is gone once the install succeeded.
//
// One test for all of it: Wine sets ProgramFiles itself in every process,
// so this folder of the prefix is shared by every test.
TEST_F(WineInstall, BatchFileRunsFromProgramFilesAndItsRerunAfterTheRebootNeedsNoNewCode) {
  const std::string programFiles =
      std::string(KESTRUNE_WINE_PREFIX) + "/drive_c/Program Files/Kestrune";
  fs::remove_all(programFiles);
  fs::create_directories(programFiles);
  fs::copy_file(kHelpers + "/load-dll.exe", programFiles + "/kestrune-agent.exe");
  const std::string oldPack = programData + "/kestrune-pack";
  fs::create_directories(oldPack);
  fs::copy_file(kHelpers + "/load-dll.exe", oldPack + "/kestrune-agent.exe");
  std::ofstream(oldPack + "/run.bat", std::ios::binary) << "@echo PLANTED\r\nexit /b 7\r\n";
  const std::string usb = root + "/usb";
  fs::create_directories(usb);
  fs::copy_file(kWindowsExe, usb + "/kestrune-agent.exe");
  auto click = [&](const std::string& code) {
    std::string bat = usb + "/install-01-" + code + ".bat";
    std::ofstream(bat, std::ios::binary) << packBat(code);
    return winAt("C:\\windows\\system32\\cmd.exe", {"/c", winPath(bat)},
                 {"KESTRUNE_CENTER=" + center.url(), "KESTRUNE_STANDIN_EXITS=3,0"});
  };
  const std::string store = programData + "/kestrune/redeem/redeemed.dat";

  auto first = click("KS-GOOD-0001");
  EXPECT_EQ(first.out.find("PLANTED"), std::string::npos) << first.out;
  EXPECT_TRUE(
      hasLine(first.out, "[WAIT] Windows needs ONE RESTART. Restart, then run this batch again."))
      << first.out;
  EXPECT_EQ(center.count("/node/claim"), 1u);
  // What was elevated: the copy in the user's own folder.
  const std::string staged = localAppData + "/kestrune-pack";
  EXPECT_EQ(withoutCR(readFile(records + "/elevated.txt")),
            "file=" + winPath(staged) + "\\run.bat\n");
  EXPECT_EQ(readFile(staged + "/kestrune-agent.exe"), readFile(kWindowsExe));
  // What ran the install: the copies in Program Files.
  std::string rec = record(1);
  EXPECT_EQ(field(rec, "parent-exe"), "C:\\Program Files\\Kestrune\\kestrune-agent.exe") << rec;
  EXPECT_EQ(field(rec, "cwd"), "C:\\Program Files\\Kestrune") << rec;
  EXPECT_TRUE(readFile(programFiles + "/kestrune-agent.exe") == readFile(kWindowsExe))
      << "the older copy in Program Files was not replaced";
  EXPECT_EQ(readFile(programFiles + "/run.bat"), packBat("KS-GOOD-0001"));
  // The kept result.
  ASSERT_TRUE(fs::exists(store));
  std::string sealed = readFile(store);
  for (const char* clear : {"SECRET", "KS-GOOD", "supply_key", "center.example"})
    EXPECT_EQ(sealed.find(clear), std::string::npos) << clear << " stored in clear";
  // Wine keeps the access list as Unix modes: nobody but the owner reaches it.
  for (const auto& p : {store, programData + "/kestrune/redeem"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::others_all, fs::perms::none) << p;

  auto second = click("KS-GOOD-0001");
  EXPECT_TRUE(
      hasLine(second.out, "[OK] Install finished. The node will show up in the client shortly."))
      << second.out;
  EXPECT_EQ(center.count("/node/claim"), 1u) << "the code was redeemed again";
  rec = record(2);
  EXPECT_NE(rec.find("KESTRUNE_SUPPLY_KEY=sk-live-SECRET-1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("KESTRUNE_FRP_TOKEN=frp-SECRET-2\n"), std::string::npos) << rec;
  EXPECT_FALSE(fs::exists(store)) << "kept after the install succeeded";

  // Another code is another machine's: it is redeemed.
  auto other = click("KS-GOOD-0002");
  EXPECT_TRUE(
      hasLine(other.out, "[WAIT] Windows needs ONE RESTART. Restart, then run this batch again."))
      << other.out;
  EXPECT_EQ(center.count("/node/claim"), 2u) << other.out;
  fs::remove_all(programFiles);
}

// A kept result that others could have changed or read is not used: the
// folder is moved aside and made afresh, the code redeemed again. Each case
// tampers with a store that a first run left, which the test above shows is
// used when left alone. (Wine shows a Unix mode as the access list: other
// users' bits become an entry for Everyone.)
TEST_F(WineInstall, AKeptResultOthersCouldReachIsNotUsed) {
  const std::vector<std::string> env = {"KESTRUNE_STANDIN_EXITS=3"};
  const std::string folder = programData + "/kestrune/redeem";
  struct Case {
    const char* name;
    std::string path;
    fs::perms add;
  } cases[] = {
      {"folder others may write", folder, fs::perms::others_all},
      {"file others may write", folder + "/redeemed.dat", fs::perms::others_write},
      {"file others may read", folder + "/redeemed.dat", fs::perms::others_read},
  };
  size_t redeems = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(programData + "/kestrune");
    auto first = win({"install", "KS-GOOD-0001", "--center", center.url()}, kWindowsExe, env);
    ASSERT_EQ(first.status, 3) << first.out;
    ASSERT_EQ(center.count("/node/claim"), ++redeems);
    fs::permissions(c.path, c.add, fs::perm_options::add);
    auto second = win({"install", "KS-GOOD-0001", "--center", center.url()}, kWindowsExe, env);
    EXPECT_EQ(second.status, 3) << second.out;
    EXPECT_EQ(center.count("/node/claim"), ++redeems) << "a store others reach was used";
    // The run kept its own result in a fresh folder nobody else reaches.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_all, fs::perms::none);
    EXPECT_TRUE(fs::exists(folder + "/redeemed.dat"));
    bool movedAside = false;
    for (const auto& e : fs::directory_iterator(programData + "/kestrune"))
      movedAside |= e.path().filename().string().starts_with("redeem.untrusted-");
    EXPECT_EQ(movedAside, c.path == folder);
  }
}

// A state "folder" that is not one is found before the code is spent.
TEST_F(WineInstall, AStateFolderThatIsNoFolderSpendsNoCode) {
  fs::create_directories(profile);
  std::ofstream(profile + "/.kestrune") << "not a folder";
  auto r = win({"install", "KS-GOOD-0001", "--center", center.url()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("不安全"), std::string::npos) << r.out;
  EXPECT_EQ(center.count("/node/claim"), 0u);
  EXPECT_TRUE(record(1).empty()) << "the installer ran";
}

// The pack the Linux build exports carries the Windows build, found beside
// the Linux program in the build tree, and that file runs under Wine.
TEST_F(WineWorld, PackFromTheLinuxBuildCarriesTheWindowsBuild) {
  testing::FakeOs env;
  env.realSpawn = true;
  env.self = KESTRUNE_BINARY;
  env.home = home.path();
  env.temp = root;
  fs::create_directories(home.path() + "/Downloads");
  PackRequest req;
  req.codes = {"KS-ABCD-1234"};
  req.ttl = 3600;
  auto res = exportPack(req, env);
  ASSERT_TRUE(res) << res.error().msg;

  std::string unpacked = root + "/unpacked";
  auto uz = runCommand({"unzip", "-q", res->path, "-d", unpacked}, {});
  ASSERT_EQ(uz.status, 0) << uz.out;
  std::string exe = unpacked + "/kestrune-agent.exe";
  EXPECT_TRUE(isWindowsExe(env, exe));
  EXPECT_FALSE(isWindowsExe(env, KESTRUNE_BINARY));
  EXPECT_EQ(readFile(exe), readFile(kWindowsExe));
  std::string bat = readFile(unpacked + "/install-01-KS-ABCD-1234.bat");
  EXPECT_NE(bat.find("\r\nset KESTRUNE_CLAIM_CODE=KS-ABCD-1234\r\n"
                     "\"%BIN%\\kestrune-agent.exe\" install\r\n"),
            std::string::npos);

  auto v = win({"version"}, exe);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Kestrune client 0.4.19 (windows/amd64)\n");
}

}  // namespace
}  // namespace kestrune
