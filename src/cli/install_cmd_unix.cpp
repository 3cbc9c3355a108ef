// The installer on POSIX systems: the checked copies run as root through
// sudo (or directly when root), in the foreground on this terminal.
#include "center/state.h"
#include "cli/install_cmd.h"
#include "install/runner.h"

namespace kestrune {
namespace {

// Root runs checked copies (kLauncherScript), never the files in the state
// directory. The launcher's own refusals exit with kLauncherRefused before
// the installer ran; any other status is the installer's (or sudo's).
ChildStatus runLaunched(Os& os, const std::string& credsPath, std::vector<std::string> extra,
                        const std::optional<std::string>& installer, NativeHandle runLock) {
  if (auto s = checkStateDirSafe(os, stateDir(os)); !s)
    return std::unexpected(ChildError{ChildError::Kind::Other, 0, s.error().msg});
  auto text = installerText(installer);
  if (!text) return std::unexpected(ChildError{ChildError::Kind::Other, 0, text.error().msg});
  auto inst = installerFile(os, *text);
  if (!inst) return std::unexpected(ChildError{ChildError::Kind::Other, 0, inst.error().msg});
  LaunchFiles f = launchFilesFor(os, *inst, *text, credsPath);
  const bool copied = !f.credsSha.empty();
  f.extra = std::move(extra);
  std::vector<std::string> argv = launcherArgv(f);
  if (!os.isAdmin()) argv.insert(argv.begin(), "sudo");
  // In the foreground, on the terminal: sudo may ask for a password there,
  // so it stays in the terminal's process group. Ctrl-C and Ctrl-\ reach it
  // (and the installer) directly while this process lives on to remove the
  // credentials file and report the interrupted run.
  SpawnSpec job;
  job.argv = std::move(argv);
  // The installer reads no answers from the terminal; the lock there keeps
  // the run's slot for the run's whole life (sudo passes it on).
  job.in = runLock != kNoHandle ? Stream::of(runLock) : Stream::inherit();
  job.out = Stream::inherit();
  job.err = Stream::inherit();
  job.ownGroup = false;
  job.foreground = true;
  ChildStatus status = childStatusOf(os.spawn(job), {});
  // The installer deletes the file it read, which was the copy: the
  // original goes here, unless the launcher refused before the installer ran.
  bool refused = !status && (status.error().kind != ChildError::Kind::Exited ||
                             status.error().exitStatus == kLauncherRefused);
  if (copied && !refused) (void)os.remove(credsPath);
  return status;
}

}  // namespace

// Not root: sudo must be there and must accept the user now, before a claim
// code is spent on a run it would then refuse. In the foreground, on the
// terminal, where sudo asks for the password.
Status adminReady(Os& os) {
  if (os.isAdmin()) return {};
  auto sudo = os.findProgram("sudo");
  if (!sudo) return fail("找不到 sudo，无法以管理员身份安装（请装上 sudo，或以 root 运行）");
  SpawnSpec job;
  job.argv = {*sudo, "-v"};
  job.in = Stream::inherit();
  job.out = Stream::inherit();
  job.err = Stream::inherit();
  job.ownGroup = false;
  job.foreground = true;
  if (!os.spawn(job).ok()) return fail("sudo 没有通过认证，装机码还没有用掉，可以再试一次");
  return {};
}

ChildStatus runInstaller(Os& os, const std::string& credsPath, bool noIdleDetect,
                         const std::optional<std::string>& installer, NativeHandle runLock) {
  std::vector<std::string> extra;
  if (noIdleDetect) extra.push_back("--no-idle-detect");
  return runLaunched(os, credsPath, std::move(extra), installer, runLock);
}

ChildStatus runInstallerUninstall(Os& os, const std::optional<std::string>& installer,
                                  NativeHandle runLock) {
  return runLaunched(os, "", {"--uninstall"}, installer, runLock);
}

}  // namespace kestrune
