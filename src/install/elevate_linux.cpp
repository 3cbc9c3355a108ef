#if !defined(__APPLE__)
// Run as administrator on Linux: directly when already root, else pkexec
// with the same argument vector.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "install/childproc.h"
#include "install/elevate.h"
#include "install/runner.h"

namespace kestrune {
namespace {

constexpr int kAdminTimeoutSeconds = 36000;

class LinuxAdminRunner : public AdminRunner {
 public:
  explicit LinuxAdminRunner(std::function<bool()> isRoot) : isRoot_(std::move(isRoot)) {}

  bool handsDescriptors() const override { return true; }

  AdminOutcome run(const std::vector<std::string>& argv, int logFd) override {
    AdminOutcome o;
    ChildSpec job;
    job.timeoutSeconds = kAdminTimeoutSeconds;
    job.captureErr = true;
    job.outFd = logFd;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    job.inFd = devnull;
    bool root = isRoot_ ? isRoot_() : ::geteuid() == 0;
    if (root) {
      job.argv = argv;
    } else {
      std::string pk = findOnPath("pkexec");
      if (pk.empty()) {
        if (devnull >= 0) ::close(devnull);
        o.err = Error("找不到 pkexec，无法以管理员身份运行（请安装 polkit，或以 root 运行）");
        return o;
      }
      job.argv = {pk};
      job.argv.insert(job.argv.end(), argv.begin(), argv.end());
    }
    ChildRun r = runChild(job);
    if (devnull >= 0) ::close(devnull);
    o.out = r.captured;
    if (!r.status) {
      const ChildError& e = r.status.error();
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
  std::function<bool()> isRoot_;
};

}  // namespace

std::shared_ptr<AdminRunner> platformAdminRunner(std::function<bool()> isRoot) {
  return std::make_shared<LinuxAdminRunner>(std::move(isRoot));
}

}  // namespace kestrune
#endif  // !__APPLE__
