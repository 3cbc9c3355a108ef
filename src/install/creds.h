// The install credentials file and the redeem step shared by the three front
// ends (command line, window, agent).
//
// A redeemed claim code yields a RedeemResult with two secrets in it. They
// reach the root-run installer through a short-lived file (never a command
// line): eight KEY=value lines, 0600 from the moment it exists, removed by
// the installer after reading and by the clean-up action once the run ended.
//
// Every outside effect but the state directory's location goes through the
// `Os` passed in.
//
// Thread-safety: no shared state; call from any background task (never from a
// drawing thread: the redeem step makes a network call).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "center/records.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// Removes a credentials file; a missing file is not an error, running it
// twice is harmless, a failure is ignored. Empty for "nothing to clean".
using CleanupFn = std::function<void()>;

struct CredsFile {
  std::string path;   // absolute path of the new file
  CleanupFn cleanup;  // removes it
};

// What the user asked for instead of the redeemed tier and context.
struct CredsOverrides {
  std::string model;    // "" keep the result's
  int64_t context = 0;  // 0 keep the result's
};

// The file's text (eight lines, each ended by "\n") for a redeem result and a
// device name: `over` replaces the result's tier and context; an empty device
// name falls back to `hostName`.
std::string credsText(const RedeemResult& r, const std::string& deviceName,
                      const std::string& hostName, const CredsOverrides& over = {});

// Creates a unique "kestrune-creds-<16 random hex>.env" (O_CREAT|O_EXCL|O_NOFOLLOW, 0600)
// in the state directory, else in the system's temporary directory, and
// writes credsText into it. On failure nothing is left behind and the error
// says why (the creation error of the last place tried, or the write error).
// A value holding a line break (or NUL) is refused: it would add lines of its
// own to a file that root reads.
// `dirs` replaces the two places (tests); empty: state dir, then os.tempDir().
Result<CredsFile> writeCreds(Os& os, const RedeemResult& r, const std::string& deviceName,
                             const std::vector<std::string>& dirs = {},
                             const CredsOverrides& over = {});

// Removes every credentials file this process wrote whose clean-up has not
// run yet. Async-signal-safe: for a watchdog's `_exit` and signal handlers.
void removePendingCreds();
// Makes the ways a process is ended from outside remove those files first.
// POSIX: SIGTERM and SIGHUP, after which the process ends as the signal
// would have (an ignored signal stays ignored). Windows: the console window
// closed, log-off and shut-down. The command line's install and the agent
// call it at their start.
void removeCredsOnTermination();

// The machine's host name; empty when it cannot be read.
std::string localHostName(Os& os);

// The three front ends' wording for the redeem step.
struct RedeemTexts {
  std::string emptyCode;     // claim code blank after trimming
  std::string redeemPrefix;  // before the center's error text
  std::string credsPrefix;   // before writeCreds' error text
};
inline const RedeemTexts kCliRedeemTexts{"装机码不能为空", "装机码兑换失败：", "写凭据文件失败："};
inline const RedeemTexts kWindowRedeemTexts{"先填装机码（上面点「生成装机码」）",
                                            "装机码兑换失败：", "写凭据失败："};
inline const RedeemTexts kAgentRedeemTexts{"请输入装机码", "装机码兑换失败：", "写凭据失败："};

enum class RedeemStage { EmptyCode, Check, Redeem, Creds };

struct RedeemFailure {
  RedeemStage stage;
  ErrorKind kind = ErrorKind::Plain;  // Check: Canceled when the authorisation was refused
  std::string text;  // the front end's text, prefix included (EmptyCode: emptyCode alone)
};

struct Redeemed {
  RedeemResult result;
  CredsFile creds;  // run creds.cleanup when the run has ended (or could not start)
};

// Whatever can be known before a claim code is spent: the state directory is
// safe for a run as root, the device name (empty: the host name) fits in the
// credentials file, and `elevation` (the elevation program is there; empty:
// the platform's run-as-administrator) says yes. The error says which.
Status checkBeforeRedeem(Os& os, const std::string& deviceName,
                         const std::function<Status()>& elevation = {});

// The workflow's redeem step (workflow.h): trim the code (blank: EmptyCode),
// checkBeforeRedeem with `elevation` (failure: Check, its text alone; the
// workflow authorises the launch there), redeem it on a fresh client on
// CenterBase(center) without a session token, naming the device (`deviceName`,
// else the host name) (failure: Redeem), write the credentials file
// (failure: Creds). `afterRedeem` runs between the redeem and the file.
std::expected<Redeemed, RedeemFailure> redeemClaim(
    Os& os, const std::string& center, std::string_view code, const std::string& deviceName,
    const RedeemTexts& texts, const std::function<void(const RedeemResult&)>& afterRedeem = {},
    const std::function<Status()>& elevation = {}, const CredsOverrides& over = {});

}  // namespace kestrune
