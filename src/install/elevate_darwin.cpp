// Run as administrator on macOS: osascript's "do shell script … with
// administrator privileges", which shows the system's authentication dialog.
#include <fmt/format.h>

#include "install/child_status.h"
#include "install/elevate.h"
#include "install/runner.h"

namespace kestrune {
namespace {

class DarwinAdminRunner : public AdminRunner {
 public:
  explicit DarwinAdminRunner(Os& os) : os_(os) {}

  bool handsDescriptors() const override { return false; }

  Status ready() override {
    if (os_.findProgram("/usr/bin/osascript")) return {};
    return fail("找不到 /usr/bin/osascript，无法请求管理员权限");
  }

  AdminOutcome run(const std::vector<std::string>& argv, NativeHandle /*log*/) override {
    // Quoting happens twice: shellQuote keeps each argument one shell word, then appleQuote turns
    // the whole line into an AppleScript string. Without either step a quote in a path would break
    // the command.
    std::string cmd;
    for (const auto& a : argv) {
      if (!cmd.empty()) cmd += ' ';
      cmd += shellQuote(a);
    }
    // The limit stands in the script because AppleScript otherwise stops waiting for a reply after
    // two minutes. The spawn itself sets no timeout.
    std::string script = fmt::format(
        "with timeout of 36000 seconds\ndo shell script {} with administrator privileges\nend "
        "timeout",
        appleQuote(cmd));
    SpawnSpec job;
    job.argv = {"/usr/bin/osascript", "-e", script};
    job.in = Stream::inherit();
    job.out = Stream::inherit();
    job.err = Stream::capture();
    job.ownGroup = false;
    job.waitForOutputEnd = false;
    SpawnResult r = os_.spawn(job);
    AdminOutcome o;
    o.out = r.err;
    // The appended error output keeps osascript's own cancellation wording, which Runner::wait
    // also searches for.
    if (auto st = childStatusOf(r, {}); !st)
      o.err = osascriptCanceled(r.err) ? Error(st.error().msg + ": " + r.err, ErrorKind::Canceled)
                                       : Error(st.error().msg);
    return o;
  }

 private:
  Os& os_;
};

}  // namespace

std::shared_ptr<AdminRunner> platformAdminRunner(Os& os) {
  return std::make_shared<DarwinAdminRunner>(os);
}

}  // namespace kestrune
