// The `install` and `uninstall` commands: redeem a claim code (or take
// ready credentials), then run the embedded node installer in the foreground
// with administrator rights (sudo when not root), its output live on the
// terminal, its exit status the command's outcome (0, 1, 2, 3).
//
// Printed lines go to `out` (standard output in the program); the
// installer's own output goes to this process's descriptors 1 and 2.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "center/options.h"
#include "install/child_status.h"
#include "install/workflow.h"
#include "os/os.h"

namespace kestrune {

// `installer`: the installer's text instead of the embedded one (tests; the
// Windows build runs the pack's script and has no use for it).
int cmdInstall(Os& os, const Options& opts, const std::string& code, std::ostream& out,
               const std::optional<std::string>& installer = std::nullopt);
int cmdUninstall(Os& os, const Options& opts, std::ostream& out,
                 const std::optional<std::string>& installer = std::nullopt);

// The workflow's foreground launch: authorised by adminReady, then the
// installer on this terminal (runInstaller / runInstallerUninstall).
std::shared_ptr<Launch> terminalLaunch(Os& os,
                                       const std::optional<std::string>& installer = std::nullopt);

// The installer with "--creds path" (and "--no-idle-detect" when asked), as
// root: through sudo unless `os.isAdmin()`. Error: the run error (a non-zero
// exit is Kind::Exited). `runLock` (POSIX) becomes the installer's standard
// input, so that the run keeps its slot when this process is gone.
ChildStatus runInstaller(Os& os, const std::string& credsPath, bool noIdleDetect,
                         const std::optional<std::string>& installer = std::nullopt,
                         NativeHandle runLock = kNoHandle);
ChildStatus runInstallerUninstall(Os& os,
                                  const std::optional<std::string>& installer = std::nullopt,
                                  NativeHandle runLock = kNoHandle);

// Whether the run can get administrator rights, asked before a claim code is
// spent. POSIX: root, or sudo is there and authenticates the user now
// (`sudo -v`, on this terminal). Windows: this process is elevated.
Status adminReady(Os& os);

// The exit status carried by a child-process error: 0 for none or a
// non-exit error, the status when it exited, -1 when a signal ended it.
int exitCodeOf(const ChildStatus& st);

}  // namespace kestrune
