// Run as administrator on Linux: directly when already root, else pkexec
// with the same argument vector.
#include <fmt/format.h>

#include "install/child_status.h"
#include "install/elevate.h"
#include "install/live_run.h"

namespace kestrune {
namespace {

constexpr std::chrono::seconds kAdminTimeout{36000};
constexpr std::size_t kHeldOutputMax = 1u << 20;
constexpr const char* kNoPkexec =
    "找不到 pkexec，无法以管理员身份运行（请安装 polkit，或以 root 运行）";

class LinuxAdminRunner : public AdminRunner {
 public:
  explicit LinuxAdminRunner(Os& os) : os_(os) {}

  bool handsDescriptors() const override { return true; }

  Status ready() override {
    if (os_.isAdmin() || os_.findProgram("pkexec")) return {};
    return fail(kNoPkexec);
  }

  bool takesInput() const override { return true; }

  AdminOutcome run(const std::vector<std::string>& argv, NativeHandle log) override {
    return runWith(argv, log, kNoHandle);
  }

  AdminOutcome runWith(const std::vector<std::string>& argv, NativeHandle log,
                       NativeHandle in) override {
    return runHolding(argv, log, in, kNoHandle);
  }

  // pkexec and sudo close every descriptor above the standard three, and
  // standard input may carry the credentials: the lock rides on standard
  // error. What pkexec and the launcher say there lands in the lock file
  // and is read back from it as their output.
  AdminOutcome runHolding(const std::vector<std::string>& argv, NativeHandle log, NativeHandle in,
                          NativeHandle hold) override {
    AdminOutcome o;
    const std::string lockPath = stateDir(os_) + "/" + kRunLockName;
    SpawnSpec job;
    job.timeout = kAdminTimeout;
    // pkexec passes its standard input on to the command it runs.
    job.in = in != kNoHandle ? Stream::of(in) : Stream::null();
    job.out = log != kNoHandle ? Stream::of(log) : Stream::inherit();
    job.err = hold != kNoHandle ? Stream::of(hold) : Stream::capture();
    // pkexec asks through the session's agent, not the terminal; the run ends
    // with the command, whatever it left behind holding its output.
    job.ownGroup = false;
    job.waitForOutputEnd = false;
    bool root = os_.isAdmin();
    if (root) {
      job.argv = argv;
    } else {
      auto pk = os_.findProgram("pkexec");
      if (!pk) {
        o.err = Error(kNoPkexec);
        return o;
      }
      job.argv = {*pk};
      job.argv.insert(job.argv.end(), argv.begin(), argv.end());
    }
    SpawnResult r = os_.spawn(job);
    o.out = r.err;
    if (hold != kNoHandle)
      if (auto text = os_.readFile(lockPath, kHeldOutputMax)) o.out = *text;
    ChildStatus st = childStatusOf(r, kAdminTimeout);
    if (!st) {
      const ChildError& e = st.error();
      // pkexec: 126 = the dialog was dismissed, 127 = not authorised or no
      // authentication possible. Either way the command did not run. The
      // launcher itself never exits with these.
      if (!root && e.kind == ChildError::Kind::Exited &&
          (e.exitStatus == 126 || e.exitStatus == 127)) {
        o.err = Error(fmt::format("{} ({})", kPkexecCanceled, e.msg), ErrorKind::Canceled);
      } else {
        o.err = Error(e.msg);
      }
    }
    return o;
  }

 private:
  Os& os_;
};

}  // namespace

std::shared_ptr<AdminRunner> platformAdminRunner(Os& os) {
  return std::make_shared<LinuxAdminRunner>(os);
}

}  // namespace kestrune
