// The demo's privileged step end to end: the real runner, not root as far as
// it knows, finds a `pkexec` on PATH that is the real kestrune-devcenter
// --replay-install (as scripts/demo writes it), and ends on the outcome that
// was asked for; the simulated node's state follows installs and uninstalls.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "install/launcher.h"
#include "install/runner.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::readFile;
using testing::ScopedEnv;

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct DemoPkexec : ::testing::Test {
  testing::TempHome home;
  testing::FakeOs os;
  std::string bin = home.path() + "/bin", nodeState = home.path() + "/node-state";
  std::unique_ptr<ScopedEnv> path;

  void SetUp() override {
    os.realSpawn = true;
    os.admin = false;
    std::filesystem::create_directories(bin);
    path = std::make_unique<ScopedEnv>("PATH", bin + ":" + std::getenv("PATH"));
  }

  void pkexec(const std::string& outcome) {
    std::string p = bin + "/pkexec";
    put(p, "#!/bin/bash\nexec '" KESTRUNE_DEVCENTER "' --replay-install " + outcome +
               " --logs '" KESTRUNE_TEST_DATA "/installer-out' --pace 0 --node-state '" +
               nodeState + "' -- \"$@\"\n");
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }
  std::shared_ptr<Runner> run(bool uninstall) {
    // The runner writes an installer copy; nothing ever runs it here.
    auto r = newRunner(os, {}, platformAdminRunner(os), "#!/bin/bash\nexit 0\n");
    RunSpec req;
    req.uninstall = uninstall;
    req.dataDrive = "/data";
    req.dataDir = "/data/kestrune-nodes";
    auto st = r->Start(req);
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    r->watch();
    EXPECT_TRUE(r->waitFinished(30000));
    r->poll();
    return r;
  }
};

TEST_F(DemoPkexec, EachOutcomeEndsAsAskedAndTheNodeStateFollows) {
  struct {
    const char* outcome;
    bool ok;
    const char* reason;
    bool reboot, envOnly;
    const char* state;  // the node state file afterwards; "" none
  } cases[] = {
      {"success", true, "", false, false, "running\n"},
      {"failure", false, "这台机器没有检测到 NVIDIA 显卡，无法提供算力", false, false, ""},
      {"reboot", true, "", true, false, ""},
      {"env-only", true, "", false, true, "running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::filesystem::remove(nodeState);
    pkexec(c.outcome);
    auto r = run(false);
    RunnerSnapshot s = r->snapshot();
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(r->reasonOf(), c.reason);
    EXPECT_EQ(!r->needRebootOf().empty(), c.reboot);
    EXPECT_EQ(!r->envOnlyOf().empty(), c.envOnly);
    EXPECT_GT(s.lines.size(), 3u);
    EXPECT_EQ(readFile(nodeState), c.state);
  }
  // An uninstall replays the uninstall log whatever the install outcome is,
  // and the node is gone.
  pkexec("failure");
  put(nodeState, "running\n");
  auto r = run(true);
  EXPECT_TRUE(r->snapshot().ok);
  EXPECT_EQ(r->snapshot().title, kTitleUninstall);
  EXPECT_FALSE(std::filesystem::exists(nodeState));
}

}  // namespace
}  // namespace kestrune
