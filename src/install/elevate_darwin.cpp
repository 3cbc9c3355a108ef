// Run as administrator on macOS: osascript's "do shell script … with
// administrator privileges", which shows the system's authentication dialog.
#include <fmt/format.h>

#include "install/childproc.h"
#include "install/elevate.h"
#include "install/runner.h"

namespace kestrune {
namespace {

class DarwinAdminRunner : public AdminRunner {
 public:
  bool handsDescriptors() const override { return false; }

  AdminOutcome run(const std::vector<std::string>& argv, int /*logFd*/) override {
    std::string cmd;
    for (const auto& a : argv) {
      if (!cmd.empty()) cmd += ' ';
      cmd += shellQuote(a);
    }
    std::string script = fmt::format(
        "with timeout of 36000 seconds\ndo shell script {} with administrator privileges\nend timeout",
        appleQuote(cmd));
    ChildSpec job;
    job.argv = {"/usr/bin/osascript", "-e", script};
    job.captureErr = true;
    ChildRun r = runChild(job);
    AdminOutcome o;
    o.out = r.captured;
    if (!r.status) o.err = Error(r.status.error().msg);
    return o;
  }
};

}  // namespace

std::shared_ptr<AdminRunner> platformAdminRunner(std::function<bool()> /*isRoot*/) {
  return std::make_shared<DarwinAdminRunner>();
}

}  // namespace kestrune
