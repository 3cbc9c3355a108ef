// Install, uninstall, node and checkup endpoints over real HTTP, with a
// stand-in for the privileged run and the fake center.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "agent_harness.h"
#include "center/state.h"
#include "install/child_status.h"
#include "install/runner.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Credentials files in the state directory.
std::vector<std::string> credsFiles(const std::string& stateDir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a directory that does not exist yields an empty list instead of an
  // exception, so this can be asked before the agent has made it.
  for (const auto& e : std::filesystem::directory_iterator(stateDir, ec)) {
    std::string n = e.path().filename();
    if (n.starts_with("kestrune-creds-")) out.push_back(e.path());
  }
  return out;
}

// Stands in for "run as administrator": runs a small shell script with the
// log as its standard output, as the real launcher would run the installer.
// Like the launcher, it first asks for the credentials on its standard input
// ("ready", then the text up to the end) and runs nothing without them.
// Optionally holds the run until `release`.
class StandInAdmin : public AdminRunner {
 public:
  explicit StandInAdmin(std::string script, std::string stateDir, bool hold = false)
      : script_(std::move(script)), stateDir_(std::move(stateDir)), held_(hold) {}

  // Both answers are true because runWith works on the descriptors it is handed: the log becomes
  // the script's output, the input carries the credentials.
  bool handsDescriptors() const override { return true; }
  bool takesInput() const override { return true; }

  // What ready() answers (the elevation program is there, or why not).
  Status readyAnswer;
  Status ready() override { return readyAnswer; }
  // Answer like a dismissed elevation dialog: nothing runs.
  std::atomic<bool> dismiss{false};

  AdminOutcome run(const std::vector<std::string>& argv, NativeHandle log) override {
    // Without an input handle runWith skips the request for credentials and goes straight to the
    // script.
    return runWith(argv, log, kNoHandle);
  }

  // The order is what the tests observe: count the request, perhaps dismiss it, ask for the
  // credentials, record the run, wait while held, and only then run the script.
  AdminOutcome runWith(const std::vector<std::string>& argv, NativeHandle log,
                       NativeHandle in) override {
    // Counted before the dismissal, so a dismissed dialog shows as asked() 1 with runs() 0.
    ++asked_;
    // Returns before "ready" is written, so the agent never hears that the authorisation was
    // given.
    if (dismiss) return {Error(kPkexecCanceled, ErrorKind::Canceled), ""};
    if (in != kNoHandle) {
      int fd = static_cast<int>(in);
      if (::write(fd, "ready\n", 6) != 6) return {Error("exit status 125"), ""};
      std::string got;
      char buf[4096];
      // Reads until the end of input, so it returns only after the agent has closed its sending
      // side.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      {
        std::lock_guard lk(mu_);
        handedOver_ = got;
      }
      // An end of input without any text means the agent had no credentials to give; this stops
      // before runs_ is raised and before the script.
      if (got.empty()) return {Error("exit status 125"), "kestrune-launch: 没有收到凭据"};
    }
    {
      // The lock is held from here to the wait below, so a test that sees runs_ above 0 also sees
      // the arguments and the credentials copied for that run.
      std::unique_lock lk(mu_);
      ++runs_;
      lastArgv_ = argv;
      auto files = credsFiles(stateDir_);
      // The file is read while the run is under way, since it is gone after the end. An uninstall
      // may have none, and then the earlier values stay.
      if (!files.empty()) {
        struct stat sb;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        if (::stat(files[0].c_str(), &sb) == 0) credsModeDuringRun_ = sb.st_mode & 0777;
        std::ifstream f(files[0]);
        credsDuringRun_.assign(std::istreambuf_iterator<char>(f), {});
      }
      cv_.notify_all();
      // Waiting gives up mu_, so release() and the getters work while the run is held. Without a
      // hold the condition is true at once.
      cv_.wait(lk, [&] { return !held_; });
    }
    SpawnSpec job;
    // The script writes straight to the log handle, so the runner sees its lines as they appear.
    // This call blocks until the shell has ended.
    job.argv = {"/bin/sh", "-c", script_};
    job.in = Stream::inherit();
    job.out = Stream::of(log);
    job.err = Stream::inherit();
    job.ownGroup = false;
    auto st = childStatusOf(platformOs()->spawn(job), {});
    AdminOutcome o;
    // Only the message is passed on; a shell that ends well leaves the outcome's error as it was
    // made.
    if (!st) o.err = Error(st.error().msg);
    return o;
  }

  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool waitRun(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    // Looks at the total number of runs, so it waits for the first one only and returns at once
    // after that. False means the limit passed.
    return cv_.wait_for(lk, limit, [&] { return runs_ > 0; });
  }
  int runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  std::string credsDuringRun() {
    std::lock_guard lk(mu_);
    return credsDuringRun_;
  }
  unsigned credsModeDuringRun() {
    std::lock_guard lk(mu_);
    return credsModeDuringRun_;
  }
  std::vector<std::string> lastArgv() {
    std::lock_guard lk(mu_);
    return lastArgv_;
  }
  std::string handedOver() {
    std::lock_guard lk(mu_);
    return handedOver_;
  }
  // Needs no lock: asked_ is atomic because runWith raises it before taking mu_.
  int asked() const { return asked_; }

 private:
  std::string script_, stateDir_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ like the records below it; asked_ and dismiss are atomic instead.
  bool held_;
  int runs_ = 0;
  std::string credsDuringRun_;
  unsigned credsModeDuringRun_ = 0;
  std::vector<std::string> lastArgv_;
  std::string handedOver_;
  std::atomic<int> asked_{0};
};

// A whole run as the log shows it: stage headings, a progress line, a line with characters that
// HTML would need escaped, then a blank line and the end marker with result 0. The blank line and
// the marker do not appear among the status lines, so the last one shown is "done <ok>".
const char* kGoodRun =
    "echo '== 0/5 读入凭据'; echo '== 2/5 取镜像'; echo '  [ 1 MB / 2 MB  50%]'; "
    "echo '== 5/5 检查'; echo 'done <ok>'; echo; echo '__KESTRUNE_DONE__=0'";

// What the fake center answers for an accepted code. Tests look for its supply_key again as
// KESTRUNE_SUPPLY_KEY=sk-secret in the credentials.
const char* kRedeemed =
    R"({"center_host":"c.example","api":"https://c.example","supply_key":"sk-secret",)"
    R"("frp_token":"frp-secret","image":"img:1","model":"Q2_0","context":8192})";

class AgentInstall : public AgentTest {
 protected:
  std::unique_ptr<InProcessAgent> start(std::shared_ptr<StandInAdmin> admin,
                                        std::optional<std::string> installer = std::nullopt) {
    return std::make_unique<InProcessAgent>([admin, installer](agentSetup& st) {
      st.admin = admin;
      st.installer = installer;
    });
  }
  nlohmann::json status(InProcessAgent& a) { return a.get("/api/install/status").json(); }
  // Waits until the last install task and run have fully ended.
  void settle(InProcessAgent& a) {
    // The status can say done before the run has settled and its credentials file is gone, so both
    // are awaited. An agent without a workflow counts as settled. Tests call this before the next
    // start or before their home is removed.
    EXPECT_TRUE(eventually([&] {
      auto wf = a.state().lockRun()->workflow;
      return !wf || wf->snapshot().settled;
    }));
    EXPECT_TRUE(eventually([&] { return credsFiles(home.stateDir()).empty(); }));
  }
};

TEST_F(AgentInstall, StartRequestErrors) {
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  auto agent = start(admin);
  EXPECT_EQ(status(*agent), parsed(R"({"claim_err":"","idle":true,"ok":true})"));
  // The last case's code is spaces around a JSON-escaped tab: it parses as a string but is blank
  // after trimming, so it gets its own message. A missing body and a code of the wrong type share
  // another.
  struct Case {
    std::string method, body, error;
  } cases[] = {
      {"GET", "", "method"},
      {"POST", "", "参数错误"},
      {"POST", "{\"code\":7}", "参数错误"},
      {"POST", "{\"code\":\" \\t \"}", "请输入装机码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    EXPECT_EQ(agent->send(c.method, "/api/install/start", c.body).json(),
              nlohmann::json({{"error", c.error}, {"ok", false}}));
  }
  // Each request above is refused before anything starts: no code goes to the center and the
  // status is still idle.
  EXPECT_EQ(center.count("/node/claim"), 0u);
  EXPECT_EQ(status(*agent)["idle"], true);
}

TEST_F(AgentInstall, RefusedCodeIsReportedAsClaimErr) {
  center.onJson("POST", "/node/claim", R"({"error":{"message":"装机码已过期"}})", 400);
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  auto agent = start(admin);
  // The start is accepted at once and the code redeemed afterwards, so the center's refusal can
  // only show in the status. The padding around the code must not reach the center.
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"  KS-OLD \n"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["claim_err"] != ""; }));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["claim_err"], "装机码兑换失败：装机码已过期");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["idle"], false);
  EXPECT_EQ(s["title"], "");
  auto reqs = center.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The hostname differs between machines, so it is copied from the request itself. The comparison
  // still proves that it is a string and that the body holds nothing but these two keys.
  EXPECT_EQ(parsed(reqs[0].body),
            parsed(R"({"code":"KS-OLD","hostname":")" +
                   parsed(reqs[0].body)["hostname"].get<std::string>() + "\"}"));
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  // runs() counts only runs that were handed credentials, and a refused code yields none.
  EXPECT_EQ(admin->runs(), 0);
  settle(*agent);
}

// A dismissed elevation dialog leaves the claim code unspent: the
// authorisation comes before the redeem.
TEST_F(AgentInstall, DismissedElevationSpendsNoCode) {
  // The center would accept the code, so a count of zero below shows that the agent never sent it.
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  admin->dismiss = true;
  auto agent = start(admin);
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-1"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["success"], false);
  EXPECT_EQ(s["claim_err"], "");
  // A dismissal gives a finished run without success, but neither a reason nor a claim error; it
  // is told only by the last line.
  EXPECT_EQ(s["reason"], "");
  ASSERT_FALSE(s["lines"].empty());
  EXPECT_EQ(s["lines"].back(), std::string("× ") + kCanceledText);
  EXPECT_EQ(admin->asked(), 1);
  EXPECT_EQ(admin->runs(), 0);
  EXPECT_EQ(center.count("/node/claim"), 0u) << "the code was spent";
  settle(*agent);

  // Accepted the next time: the same code goes out once, after the dialog.
  admin->dismiss = false;
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-1"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["success"] == true; }));
  // The count covers both attempts, so 1 means the dismissed one sent nothing.
  EXPECT_EQ(center.count("/node/claim"), 1u);
  EXPECT_NE(admin->handedOver().find("KESTRUNE_SUPPLY_KEY=sk-secret\n"), std::string::npos);
  settle(*agent);
}

// The agent's own run-as-administrator is asked before the code is spent.
TEST_F(AgentInstall, NoElevationProgramSpendsNoCode) {
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  // Here ready() itself fails. Unlike a dismissed dialog, this is reported as claim_err, word for
  // word.
  admin->readyAnswer = fail("找不到 pkexec，无法以管理员身份运行");
  auto agent = start(admin);
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-1"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["claim_err"] != ""; }));
  EXPECT_EQ(status(*agent)["claim_err"], "找不到 pkexec，无法以管理员身份运行");
  EXPECT_EQ(center.count("/node/claim"), 0u);
  EXPECT_EQ(admin->runs(), 0);
  settle(*agent);
}

TEST_F(AgentInstall, SuccessfulInstallEndsWithProgressOneAndNoCredentialsFile) {
  signIn();  // the redeem must not carry the session token anyway
  center.onJson("POST", "/node/claim", kRedeemed);
  // The hold stops the run before its script, so the checks made while it is running cannot race
  // with its end.
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir(), /*hold=*/true);
  auto agent = start(admin);
  EXPECT_EQ(
      agent
          ->post(
              "/api/install/start",
              R"({"code":"KS-GOOD","name":"  柜子一号 ","data_drive":"系统盘","no_idle_detect":true})")
          .body,
      "{\"ok\":true}\n");
  ASSERT_TRUE(admin->waitRun());

  // While the run is held: running, refused twice, credentials on disk (0600).
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["title"], "正在安装节点");
  // Both starting points refuse during a run, each with its own wording.
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-2"})").json()["error"], "正在安装中");
  EXPECT_EQ(agent->post("/api/uninstall").json()["error"], "正在安装中，请稍候");
  EXPECT_EQ(admin->credsModeDuringRun(), 0600u);
  std::string creds = admin->credsDuringRun();
  EXPECT_NE(creds.find("KESTRUNE_SUPPLY_KEY=sk-secret\n"), std::string::npos);
  // The name was sent as "  柜子一号 "; the file holds it trimmed.
  EXPECT_NE(creds.find("KESTRUNE_NODE_NAME=柜子一号\n"), std::string::npos);
  // What the launcher was handed is that file's text.
  EXPECT_EQ(admin->handedOver(), creds);
  {
    auto wf = agent->state().lockRun()->workflow;
    ASSERT_TRUE(wf);
    // The workflow keeps the user's choice as sent; it becomes a folder only on the installer's
    // command line.
    EXPECT_EQ(wf->options().dataDrive, "系统盘");
    // The option reached the installer's command line in the wrapper.
    EXPECT_NE(testing::readFile(home.stateDir() + "/install-run.sh").find(" --no-idle-detect"),
              std::string::npos);
  }

  admin->release();
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  s = status(*agent);
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["running"], false);
  // The end sets the progress to exactly 1. The log's only progress line said 50%, so this value
  // does not come from it.
  EXPECT_EQ(s["progress"], 1);
  EXPECT_EQ(s["stage"], "自检");
  EXPECT_EQ(s["reason"], "");
  EXPECT_EQ(s["claim_err"], "");
  EXPECT_EQ(s["lines"].back(), "done <ok>");
  // Polled, because the file may go a moment after the status says done.
  EXPECT_TRUE(eventually([&] { return credsFiles(home.stateDir()).empty(); }));
  EXPECT_EQ(center.count("/node/claim"), 1u);
  // A session with a token was stored at the top, so an empty header shows that it was left out
  // and not merely missing.
  EXPECT_EQ(center.requests().at(0).header("Authorization"), "");
  settle(*agent);

  // The keys of the status reply are sorted; the HTML characters escaped.
  std::string body = agent->get("/api/install/status").body;
  // Parsing would lose the order of the keys and undo the escapes, so the raw text is compared.
  // rfind from position 0 is a test for a prefix.
  EXPECT_EQ(
      body.rfind("{\"claim_err\":\"\",\"done\":true,\"env_only\":\"\",\"idle\":false,\"lines\":[",
                 0),
      0u)
      << body;
  EXPECT_NE(body.find("\"done \\u003cok\\u003e\"],\"need_reboot\":\"\",\"ok\":true,\"progress\":1,"
                      "\"reason\":\"\",\"running\":false,\"stage\":\"自检\",\"success\":true,"
                      "\"title\":\"正在安装节点\"}\n"),
            std::string::npos)
      << body;
}

TEST_F(AgentInstall, SecondStartWhileTheFirstRedeemsIsRefused) {
  center.on("POST", "/node/claim", [](const httplib::Request&) {
    Reply r = json(kRedeemed);
    // The delay keeps the first redeem open while the next two requests arrive, before any run
    // exists that could refuse them.
    r.delay = 700ms;
    return r;
  });
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  auto agent = start(admin);
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-1"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-2"})").json()["error"], "正在安装中");
  EXPECT_EQ(agent->post("/api/uninstall").json()["error"], "正在安装中，请稍候");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  EXPECT_EQ(center.count("/node/claim"), 1u);
  // One claim and one run in all: the refused code KS-2 was neither sent nor kept for later.
  EXPECT_EQ(admin->runs(), 1);
  settle(*agent);
  // Once the run has ended a new start is accepted and forgets the old run.
  center.onJson("POST", "/node/claim", R"({"error":{"message":"用过了"}})", 409);
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-3"})").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["claim_err"] != ""; }));
  EXPECT_EQ(status(*agent)["done"], false);
  settle(*agent);
}

// The disk picked for the weights reaches the installer as its --data-dir,
// a folder on that disk, as the window passes it; a text that names no disk
// of this machine starts nothing.
TEST_F(AgentInstall, TheChosenDiskReachesTheInstallerAsItsDataDir) {
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<StandInAdmin>(kGoodRun, home.stateDir());
  auto agent = start(admin);
  // A trailing slash makes no difference, and the system disk stands for "/", giving
  // '/kestrune-nodes' without a doubled slash. A quote in the path is closed, escaped and opened
  // again for the shell: it's becomes 'it'\''s'.
  struct Case {
    std::string drive;
    const char* dataDir;  // in the installer's command line; none: no --data-dir
  } cases[] = {
      {"/mnt/data", "'/mnt/data/kestrune-nodes'"},
      {"/mnt/data/", "'/mnt/data/kestrune-nodes'"},
      {"系统盘", "'/kestrune-nodes'"},
      {"/media/it's", R"('/media/it'\''s/kestrune-nodes')"},
      {"", nullptr},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    nlohmann::json body = {{"code", "KS-1"}, {"data_drive", c.drive}};
    // The same code serves for every case, since the fake center accepts it each time.
    ASSERT_EQ(agent->post("/api/install/start", body.dump()).body, "{\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
    settle(*agent);
    ASSERT_EQ(admin->runs(), ++runs);
    std::string wrapper = home.read(".kestrune/install-run.sh");
    // Cuts the installer's command out of the wrapper, from the script's name to the end of that
    // line. If the name is not found, substr throws and the test fails there.
    std::string line = wrapper.substr(wrapper.find("/node-install.sh"));
    line = line.substr(0, line.find('\n'));
    if (c.dataDir) {
      EXPECT_NE(line.find(" --creds "), std::string::npos) << line;
      EXPECT_NE(line.find(std::string(" --data-dir ") + c.dataDir), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find("--data-dir"), std::string::npos) << line;
    }
  }
  // A relative path, two with "..", and one with a line break. Unlike a refused code, these are
  // answered in the reply to the start itself.
  for (const char* drive : {"mnt/data", "/mnt/../etc", "..", "/mnt/data\n/etc"}) {
    SCOPED_TRACE(drive);
    nlohmann::json body = {{"code", "KS-1"}, {"data_drive", drive}};
    EXPECT_EQ(agent->post("/api/install/start", body.dump()).json(),
              nlohmann::json({{"error", std::string("没有这块磁盘：") + drive}, {"ok", false}}));
  }
  EXPECT_EQ(admin->runs(), runs);
  // Each accepted start redeemed once, so the refused disks cost no code.
  EXPECT_EQ(center.count("/node/claim"), static_cast<size_t>(runs));
}

TEST_F(AgentInstall, FailedRunReportsTheRunnersReason) {
  center.onJson("POST", "/node/claim", kRedeemed);
  // The shell itself ends with status 0, as its last echo succeeds; the failure is told by the 1
  // in the marker line.
  auto admin = std::make_shared<StandInAdmin>(
      "echo '== 2/5 取镜像'; echo '拉取镜像失败'; echo; echo '__KESTRUNE_DONE__=1'",
      home.stateDir());
  auto agent = start(admin);
  agent->post("/api/install/start", R"({"code":"KS-1"})");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["success"], false);
  EXPECT_EQ(s["reason"], "镜像拉取失败，请检查网络后重试");
  // The stage is the last heading the log reached, "== 2/5", and the progress stays below 1 for a
  // run that failed.
  EXPECT_EQ(s["stage"], "下载镜像");
  EXPECT_LT(s["progress"].get<double>(), 1);
  settle(*agent);
}

// The reply is kept between requests and made again whenever the log or the
// run changes: a cached reply never hides a new line, a changed progress line
// or the end.
TEST_F(AgentInstall, StatusFollowsEveryChangeOfTheRunningLog) {
  center.onJson("POST", "/node/claim", kRedeemed);
  // The script waits in a loop until each file exists, so the test decides when the log grows and
  // no check depends on timing.
  const std::string go1 = home.path() + "/go1", go2 = home.path() + "/go2";
  auto admin = std::make_shared<StandInAdmin>(
      "echo '== 2/5 取镜像'; echo '  [ 1 MB / 4 MB  25%]'; while [ ! -e " + go1 +
          " ]; do sleep 0.05; done; echo '  [ 3 MB / 4 MB  75%]'; while [ ! -e " + go2 +
          " ]; do sleep 0.05; done; echo '== 5/5 检查'; echo; echo '__KESTRUNE_DONE__=0'",
      home.stateDir());
  auto agent = start(admin);
  agent->post("/api/install/start", R"({"code":"KS-1"})");
  auto lastLine = [&](const std::string& want) {
    return eventually([&] {
      auto s = status(*agent);
      // Asks for running as well, so a line left over after the end would not count.
      return s["running"] == true && !s["lines"].empty() && s["lines"].back() == want;
    });
  };
  ASSERT_TRUE(lastLine("  [ 1 MB / 4 MB  25%]"));
  // The script is waiting for go1, so nothing changes between the two requests and the replies
  // must match byte for byte.
  RawReply a = agent->get("/api/install/status"), b = agent->get("/api/install/status");
  EXPECT_EQ(a.body, b.body);
  // Lets the script go on to the 75% line. A reply still cached from the 25% line would make the
  // wait below time out.
  home.write("go1", "");
  ASSERT_TRUE(lastLine("  [ 3 MB / 4 MB  75%]"));
  home.write("go2", "");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  auto s = status(*agent);
  EXPECT_EQ(s["success"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["progress"], 1);
  // The end changes several fields at once, and all of them must show together with the new last
  // line.
  EXPECT_EQ(s["lines"].back(), "== 5/5 检查");
  settle(*agent);
  EXPECT_EQ(agent->get("/api/install/status").body, agent->get("/api/install/status").body);
}

TEST_F(AgentInstall, Uninstall) {
  auto admin = std::make_shared<StandInAdmin>("echo 'removed'; echo; echo '__KESTRUNE_DONE__=0'",
                                              home.stateDir());
  auto agent = start(admin);
  EXPECT_EQ(agent->get("/api/uninstall").json()["error"], "method");
  EXPECT_EQ(agent->post("/api/uninstall").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["title"], "正在卸载节点");
  EXPECT_EQ(s["success"], true);
  // The whole list is compared: neither the blank line nor the end marker is shown.
  EXPECT_EQ(s["lines"], parsed(R"(["removed"])"));
  // Install and uninstall share one wrapper file; the option is what makes this run an uninstall.
  // It needs no code, so the center is not asked.
  EXPECT_NE(home.read(".kestrune/install-run.sh").find(" --uninstall"), std::string::npos);
  EXPECT_EQ(center.count("/node/claim"), 0u);
  settle(*agent);
}

// The uninstall's runner starts on a task of its own; until it runs, a second
// uninstall or an install must still be refused, or two privileged runs would
// share one log. A large installer copy keeps that start busy for a while.
TEST_F(AgentInstall, RequestsRightAfterAnUninstallAreRefused) {
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<StandInAdmin>("echo; echo '__KESTRUNE_DONE__=0'", home.stateDir());
  // 64u << 20 is 67108864, so the copy holds 64 MiB of '#'. To the shell that is one long comment,
  // and the script stays valid.
  auto agent = start(admin, "#!/bin/sh\n" + std::string(64u << 20, '#') + "\n");
  EXPECT_EQ(agent->post("/api/uninstall").body, "{\"ok\":true}\n");
  EXPECT_EQ(agent->post("/api/uninstall").json()["error"], "正在安装中，请稍候");
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-1"})").json()["error"], "正在安装中");
  // Writing the large copy takes time, hence a limit well above the usual ten seconds.
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }, 60s));
  settle(*agent);
  // Neither of the refused requests was queued: one run, no code sent.
  EXPECT_EQ(admin->runs(), 1);
  EXPECT_EQ(center.count("/node/claim"), 0u);
}

TEST_F(AgentInstall, UninstallThatCannotStartSaysWhy) {
  auto admin = std::make_shared<StandInAdmin>("echo gone; echo; echo '__KESTRUNE_DONE__=0'",
                                              home.stateDir());
  auto agent = start(admin);
  // Root must never run files from a folder other users can write to.
  ASSERT_EQ(::chmod(home.stateDir().c_str(), 0777), 0);
  EXPECT_EQ(agent->post("/api/uninstall").body, "{\"ok\":true}\n");
  // The request was accepted before the folder was looked at, so the refusal arrives through the
  // status, and no run is shown as begun or ended.
  ASSERT_TRUE(eventually([&] { return status(*agent)["claim_err"] != ""; }));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(admin->runs(), 0);
  ::chmod(home.stateDir().c_str(), 0700);

  // The next run starts: the old start's error is not its error.
  EXPECT_EQ(agent->post("/api/uninstall").body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }));
  s = status(*agent);
  EXPECT_EQ(s["success"], true);
  // The error of the failed start must be cleared, or the status would show a claim error beside a
  // success.
  EXPECT_EQ(s["claim_err"], "");
  EXPECT_EQ(admin->runs(), 1);
  settle(*agent);
}

// --- node endpoints ---------------------------------------------------------

TEST_F(AgentInstall, NodeActions) {
  signIn();
  // The center takes any action below this path, so whatever is refused in the table is refused by
  // the agent itself.
  center.onPrefix("POST", "/api/nodes/", [](const httplib::Request&) { return json("{}"); });
  // Made after signIn, since the harness loads the stored session while it builds the agent.
  InProcessAgent agent;
  // An empty centerTarget means that the agent must answer alone, without a request to the center.
  struct Case {
    std::string method, target, body, reply, centerTarget, centerBody;
  } cases[] = {
      {"POST", "/api/nodes/abc/stop", "", R"({"ok":true})", "/api/nodes/abc/stop", "{}"},
      {"POST", "/api/nodes/n-1/start", "", R"({"ok":true})", "/api/nodes/n-1/start", "{}"},
      {"POST", "/api/nodes/n-1/retry", "", R"({"ok":true})", "/api/nodes/n-1/retry", "{}"},
      {"POST", "/api/nodes/n-1/rename", R"({"name":"  新名字 "})", R"({"ok":true})",
       "/api/nodes/n-1/rename", R"({"name":"新名字"})"},
      {"POST", "/api/nodes/n-1/rename", R"({"name":"   "})",
       R"({"error":"名字不能为空","ok":false})", "", ""},
      {"POST", "/api/nodes/n-1/rename", "", R"({"error":"名字不能为空","ok":false})", "", ""},
      {"POST", "/api/nodes/abc", "", R"({"error":"路径错误","ok":false})", "", ""},
      {"POST", "/api/nodes/", "", R"({"error":"路径错误","ok":false})", "", ""},
      {"POST", "/api/nodes//stop", "", R"({"error":"路径错误","ok":false})", "", ""},
      {"POST", "/api/nodes/abc/stop/now", "", R"({"error":"不支持的操作","ok":false})", "", ""},
      {"POST", "/api/nodes/abc/delete", "", R"({"error":"不支持的操作","ok":false})", "", ""},
      {"GET", "/api/nodes/abc/stop", "", R"({"error":"method","ok":false})", "", ""},
      // A node ID can only ever name a node.
      {"POST", "/api/nodes/%2E%2E/stop", "", R"({"error":"路径错误","ok":false})", "", ""},
      {"POST", "/api/nodes/a%3Fb%20c/stop", "", R"({"ok":true})", "/api/nodes/a%3Fb%20c/stop",
       "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    center.clearRequests();
    // The reply is the agent's own {"ok":true}, not the "{}" that the center sent.
    EXPECT_EQ(agent.send(c.method, c.target, c.body).json(), parsed(c.reply));
    auto reqs = center.requests();
    if (c.centerTarget.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    // Compares the path as sent. In the last case the ID decodes to "a?b c" and must go out
    // encoded again, since a bare '?' would begin a query and cut off the action.
    EXPECT_EQ(reqs[0].path, c.centerTarget);
    EXPECT_EQ(parsed(reqs[0].body), parsed(c.centerBody));
  }
}

TEST_F(AgentInstall, NodeActionsNeedASessionAndPassRejections) {
  // Built before any session is stored, so it has none to send.
  InProcessAgent signedOut;
  EXPECT_EQ(signedOut.post("/api/nodes/abc/stop").json()["error"], "未登录");
  signIn();
  center.onJson("POST", "/api/nodes/abc/stop", R"({"error":{"message":"节点不存在"}})", 404);
  // This case is asked last: a 401 drops the session, and the call before it still needs one.
  center.onJson("POST", "/api/nodes/abc/start", "{}", 401);
  InProcessAgent agent;
  EXPECT_EQ(agent.post("/api/nodes/abc/stop").json()["error"], "节点不存在");
  EXPECT_EQ(agent.post("/api/nodes/abc/start").body,
            "{\"code\":401,\"error\":\"登录已失效，请重新登录\",\"ok\":false}\n");
  // A 401 from the center also removes the stored session, so a later start does not take it up
  // again.
  EXPECT_FALSE(sessionFileExists());
}

TEST_F(AgentInstall, LocalNodeStateAndContainerStart) {
  InProcessAgent agent;
  EXPECT_EQ(agent.get("/api/nodestate").body, "{\"ok\":true,\"state\":\"\"}\n");
  EXPECT_EQ(agent.get("/api/node/start").json()["error"], "method");

  // A stand-in docker on PATH, really run.
  agent.os().realSpawn = true;
  std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  auto docker = [&](const std::string& body) {
    // Each version of the script first records its arguments, then runs the given body, which
    // decides its output and exit status.
    home.write("bin/docker", "#!/bin/sh\necho \"$@\" > '" + home.path() + "/docker.args'\n" + body);
    ::chmod((bin + "/docker").c_str(), 0755);
  };
  // The private folder comes first, so its docker is found before one that is installed on the
  // machine.
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  docker(
      "echo 'Error response from daemon: No such container: kestrune-node' >&2\necho out\nexit "
      "1\n");
  // The error puts what the program wrote to stderr before its stdout, although neither alone
  // would tell the whole story.
  EXPECT_EQ(agent.post("/api/node/start").json(),
            nlohmann::json({{"error",
                             "docker start 失败: Error response from daemon: No such container: "
                             "kestrune-node\nout"},
                            {"ok", false}}));
  EXPECT_EQ(home.read("docker.args"), "start kestrune-node\n");
  docker("echo kestrune-node\n");
  EXPECT_EQ(agent.post("/api/node/start").body, "{\"ok\":true,\"state\":\"\"}\n");
}

// --- checkup ----------------------------------------------------------------

// Probes that answer at once; the run waits at its first pause until released.
// Kept alive by the probes themselves, since the run's task may outlive a test.
struct HeldProbes : std::enable_shared_from_this<HeldProbes> {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu together with probesRun: the test changes or reads them while the run's task
  // uses them.
  bool held = true;
  int probesRun = 0;

  CheckupProbes probes() {
    CheckupProbes p;
    // Needs an object already owned by a shared_ptr, hence make_shared in the test. Each probe
    // that touches this object holds a share of it.
    auto self = shared_from_this();
    p.cpu = [self] {
      std::lock_guard lk(self->mu);
      // Counts the runs of the checkup: one run asks for the processor once.
      ++self->probesRun;
      return CPUInfo{"Test CPU", 8};
    };
    p.memGiB = [] { return 32.0; };
    p.gpu = [] { return GPUInfo{"NVIDIA GeForce RTX 4090", true}; };
    p.nvidia = [] { return NvidiaSMIInfo{}; };
    p.disk = [] { return diskSurvey{500, "系统盘", {"系统盘 剩 500G"}}; };
    p.nodeState = [] { return std::string("absent"); };
    p.latency = [] { return LatencyResult{12, true}; };
    // The requested length is ignored. While held, the first pause blocks; after release each
    // pause returns at once, so the checkup finishes without real delays.
    p.sleep = [self](std::chrono::milliseconds) {
      std::unique_lock lk(self->mu);
      self->cv.wait(lk, [&] { return !self->held; });
    };
    p.now = [] { return std::chrono::steady_clock::now(); };
    return p;
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
};

TEST_F(AgentInstall, CheckupStartTwiceAndStatus) {
  static agentCheckup* ck = new agentCheckup();  // outlives the run's task
  auto held = std::make_shared<HeldProbes>();
  // The lambda may capture by reference, because the harness calls it only inside the constructor.
  InProcessAgent agent([&](agentSetup& st) {
    st.checkup = ck;
    st.checkupProbes = held->probes();
  });
  // The disk survey through the fake: "/" cannot be asked yet, so it is
  // listed with nothing free.
  agent.os().manualClock = true;
  EXPECT_EQ(agent.get("/api/checkup/start").json()["error"], "method");
  EXPECT_EQ(
      agent.get("/api/checkup/status").json(),
      parsed(
          R"({"disks":[{"Drive":"系统盘","Free":0,"Label":"系统盘 剩 0G"}],"items":[],"ok":true,"running":false,"started":false,"verdict":0,"verdict_text":""})"));

  EXPECT_EQ(agent.post("/api/checkup/start").body, "{\"ok\":true}\n");
  // A second start is no error: it says that a run is already going and leaves that run alone.
  EXPECT_EQ(agent.post("/api/checkup/start").body, "{\"already\":true,\"ok\":true}\n");
  nlohmann::json s = agent.get("/api/checkup/status").json();
  EXPECT_EQ(s["started"], true);
  EXPECT_EQ(s["running"], true);
  // All eight items are listed from the start; those not reached yet have status 0 and no detail.
  ASSERT_EQ(s["items"].size(), 8u);
  EXPECT_EQ(s["items"][0]["name"], "处理器");
  EXPECT_EQ(s["items"][7], parsed(R"({"name":"平台连通","status":0,"detail":""})"));

  // The survey in the status asks the fake system, not the checkup's own disk probe with its 500
  // G, so 513 shows which of the two answered.
  agent.os().disk("/", 1, 513.0);
  // With the clock left where it was, the kept survey with nothing free would be shown again.
  agent.os().t += 31s;  // past the survey's cache
  held->release();
  ASSERT_TRUE(
      eventually([&] { return agent.get("/api/checkup/status").json()["running"] == false; }));
  s = agent.get("/api/checkup/status").json();
  EXPECT_EQ(s["disks"], parsed(R"([{"Drive":"系统盘","Free":513,"Label":"系统盘 剩 513G"}])"));
  EXPECT_EQ(s["items"][0], parsed(R"({"name":"处理器","status":2,"detail":"Test CPU · 8 核"})"));
  EXPECT_NE(s["verdict"], 0);
  EXPECT_NE(s["verdict_text"], "");
  // The count was raised on the run's own task, so it is read under the same lock.
  std::lock_guard lk(held->mu);
  EXPECT_EQ(held->probesRun, 1);  // the refused second start ran nothing
}

// A killed agent's run goes on as root; the next agent must know it. The
// first agent is this binary run again (AgentAdoptHelper.Agent), with the
// real runner and launcher behind the stand-in pkexec; it is killed with
// SIGKILL mid-run. The next agent shows the run, refuses a second one,
// shows its end, and then no credentials file of the killed agent is left.
constexpr const char* kHeldInstaller =
    "#!/bin/bash\n"
    "echo '== 1/5 准备'\n"
    "while [ ! -e \"$KESTRUNE_ADOPT_RELEASE\" ]; do sleep 0.05; done\n"
    "echo '== 5/5 检查'\n"
    "exit 0\n";

TEST(AgentAdoptHelper, Agent) {
  // In a normal run of all tests this one is skipped; without the variable it would start an agent
  // and never return.
  if (!std::getenv("KESTRUNE_ADOPT_HELPER")) GTEST_SKIP() << "started by KilledAgentsRun…";
  InProcessAgent agent([](agentSetup& s) { s.installer = kHeldInstaller; });
  // The fake must start real programs here, as the run has to live on after this process is
  // killed.
  agent.os().realSpawn = true;
  agent.os().admin = false;
  // Its files carry this process's ID, which the next agent finds gone.
  agent.os().pid = ::getpid();
  agent.post("/api/install/start", R"({"code":"KS-ADOPT"})");
  for (;;) std::this_thread::sleep_for(1s);  // until killed
}

TEST_F(AgentInstall, KilledAgentsRunIsAdoptedRefusesASecondAndShowsItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher's private folder needs root (CI is root)";
  center.onJson("POST", "/node/claim", kRedeemed);
  const std::string release = home.path() + "/release";
  // Set before the fork, so the helper inherits them, along with the fixture's variables that
  // point to this test's fake center.
  ScopedEnv helper("KESTRUNE_ADOPT_HELPER", "1");
  ScopedEnv rel("KESTRUNE_ADOPT_RELEASE", release);
  ScopedEnv path("PATH", std::string(KESTRUNE_STANDIN_DIR) + ":" + std::getenv("PATH"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/proc/self/exe", "agent_test", "--gtest_filter=AgentAdoptHelper.Agent", nullptr);
    ::_exit(127);
  }
  const std::string log = home.stateDir() + "/install.log";
  // This line shows that the installer itself is running and now waits for the release file, so
  // the kill below falls in the middle of the run.
  bool going = eventually([&] { return readFile(log).find("== 1/5") != std::string::npos; },
                          std::chrono::seconds(30));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the helper has been killed and reaped, so a failure here leaves no helper
  // behind.
  ASSERT_TRUE(going) << "the first agent's run never started: " << readFile(log);
  // Listed before the next agent starts, which would otherwise have had a chance to remove the
  // file.
  auto left = credsFiles(home.stateDir());
  namespace fs = std::filesystem;
  ASSERT_EQ(left.size(), 1u) << "the killed agent's file is the fault this guards";

  auto agent = start(std::make_shared<StandInAdmin>(kGoodRun, home.stateDir()));
  nlohmann::json s = status(*agent);
  EXPECT_EQ(s["idle"], false);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["title"], "正在安装节点");
  // The line comes from the log of the run that is still going, so the new agent has read what was
  // written before it existed.
  EXPECT_NE(s["lines"].dump().find("== 1/5 准备"), std::string::npos) << s.dump();
  EXPECT_EQ(agent->post("/api/install/start", R"({"code":"KS-2"})").json()["error"], "正在安装中");
  EXPECT_EQ(agent->post("/api/uninstall").json()["error"], "正在安装中，请稍候");
  // The file names a process that is gone, which alone would make it look stale; it must stay as
  // long as the run does.
  EXPECT_TRUE(fs::exists(left[0])) << "the live run's own file went while it ran";

  // The temporary stream creates and closes the file within this statement. The installer tests
  // only that it exists.
  std::ofstream(release) << "go";
  ASSERT_TRUE(eventually([&] { return status(*agent)["done"] == true; }, std::chrono::seconds(30)));
  s = status(*agent);
  EXPECT_EQ(s["success"], true) << s.dump();
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(eventually([&] { return credsFiles(home.stateDir()).empty(); }))
      << "the killed agent's credentials outlived its run";
  // The one claim is the helper's. The start refused above sent no second code.
  EXPECT_EQ(center.count("/node/claim"), 1u);
}

}  // namespace
}  // namespace kestrune::testing
