// The install page: the checkup card, the install card (device name, claim
// code, data disk, install and uninstall), the batch command; once a run has
// started, the run's progress card with its live log; once it has ended, the
// outcome card above it (failure, reboot needed, environment only) and, after
// a success, the animated check mark. The model requirements dialog is this
// page's overlay.
//
// Signed out the page works: only "生成装机码" needs an account.
//
// Threads: clicks and editors on the GUI thread; the claim request and the
// run's workflow on background tasks, which publish into this page's fields
// under the window state lock. The run is read through its workflow's
// snapshot alone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/run_kind.h"
#include "install/workflow.h"
#include "machine/probes.h"
#include "window/pages/checkup_card.h"
#include "window/pages/page.h"

namespace kestrune {

// The batch command shown on the page (a placeholder code).
inline constexpr const char* kBatchCommand = "./kestrune install KS-XXXX-XXXX";

// The points of the success check mark at `eased` (0 to 1): the ring grows
// clockwise from the top during the first 60 %, the tick during the rest.
struct CheckStrokes {
  std::vector<ui::PointF> ring, tick;
};
CheckStrokes checkCircleStrokes(int sidePx, int radiusPx, double eased);

// The most codes one claim asks for (the agent holds its requests to the same).
inline constexpr int kBatchMaxCodes = 50;

// How a claim's lifetime reads: "%d 天" from a day on, "%d 小时" from an hour,
// "%d 分钟" from a minute, "%d 秒" below; "" when the reply gave none.
std::string claimLifetime(int64_t ttlSeconds);
// The claim pill: the lifetime and "一码一机" ("一码一机" alone without one).
std::string claimPillText(int64_t ttlSeconds);

// What the page tells the user to do when the administrator step gave
// nothing: the fail card's first step and the text of an empty log, for an
// install and for an uninstall, on each platform the client is built for.
enum class AdminPlatform { Windows, MacOS, Linux };
struct AdminAdvice {
  const char* failStep;           // the install fail card's step ①
  const char* uninstallFailStep;  // the uninstall fail card's step ①
  const char* emptyLog;           // an install that wrote no output
  const char* uninstallEmptyLog;  // an uninstall that wrote no output
};
const AdminAdvice& adminAdviceFor(AdminPlatform p);
// The platform this build runs on.
AdminPlatform thisAdminPlatform();

// The folder of `path` shown by the desktop's file manager: the program and
// its argument vector (xdg-open on Linux, open on macOS, explorer on Windows).
std::vector<std::string> openFolderArgv(const std::string& folder);

class InstallPage final : public Page {
 public:
  explicit InstallPage(PageContext& ctx);

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;
  void overlay(Gtx& gtx) override;

  // The page's actions (GUI thread, without the window state lock).
  // genClaim: a claim code from the center (needs a session).
  void genClaim();
  // genBatch: as many codes as `batchCount` asks (held to 1..kBatchMaxCodes)
  // for the batch card; they replace the last batch.
  void genBatch();
  // exportBatch: the batch install pack of the listed codes, saved where the
  // agent's export saves it; the path goes to `packPath`.
  void exportBatch();
  // openPackFolder: the saved pack's folder in the desktop's file manager.
  void openPackFolder();
  // startInstall / startUninstall: one workflow run on a background task
  // (install.h of src/install); why it did not start goes to `claimErr`.
  void startInstall();
  void startUninstall();

  // What the shell sets up at start, before the window shows.
  // The device-name field's first text (the host name).
  void prefillDeviceName(const std::string& name) { deviceName.setText(name); }
  // The next layout opens the page scrolled to its end (KESTRUNE_SCROLL=end).
  void openAtEnd() { scrollToEnd = true; }
  void setDiskSurvey(std::function<Result<std::vector<diskOpt>>()> survey) {
    diskSurvey = std::move(survey);
  }
  // GUI thread: the claim-code field's text (KESTRUNE_CLAIM).
  void fillClaimCode(const std::string& code) { claimCode.setText(code); }
  // GUI thread: an install with `code`, as if typed and "开始安装" pressed.
  void installWithCode(const std::string& code) {
    fillClaimCode(code);
    startInstall();
  }

  // --- state (under the window state lock unless said) ---
  ui::Editor claimCode;      // the claim-code field (KESTRUNE_CLAIM fills it)
  ui::Editor deviceName;     // prefilled with the host name
  bool scrollToEnd = false;  // KESTRUNE_SCROLL=end: open scrolled to the end once
  std::string claimIssued;   // the last code the center gave
  int64_t claimTTL = 0;
  std::string claimErr;
  bool claimBusy = false;
  // A run's workflow is under way (also before its runner runs: while the
  // code is redeemed); no second one starts.
  bool runPending = false;

  // The data disk survey (taken once, on the first frame that draws it) and
  // the choice ("" = automatic). `diskSurvey` is replaceable in tests.
  std::function<Result<std::vector<diskOpt>>()> diskSurvey;
  std::vector<diskOpt> diskOpts;
  std::string diskErr;
  bool diskScanned = false;
  std::string diskChoice;

  ui::ListState pageList, logList;
  bool wasRunning = false;
  bool wasDone = false;
  ui::Time doneAt{};  // first sight of a successful end
  std::chrono::steady_clock::time_point checkupScrollAt{};
  bool revealCheckup = false;  // a checkup finished: bring its card into view
  int checkupBottom = 0;       // the checkup card's bottom in the page, this frame
  ui::Time copiedAt{};
  bool showModelReq = false;
  bool logCollapsed = false, logExpandInit = false;
  // The workflow (its id) whose ended run was dismissed ("返回装机页"): the
  // page shows its faces again until the next run.
  std::optional<uint64_t> dismissedRun;

  // The batch card: how many codes to claim, the codes of the last batch and
  // their lifetime, the exported pack.
  ui::Editor batchCount;
  std::vector<std::string> batchCodes;
  int64_t batchTTL = 0;
  bool batchBusy = false, packBusy = false;
  std::string batchErr;
  std::string packPath, packDir;
  ui::Time batchCopiedAt{};
  // The system the export and the folder opening go through; null: the
  // window's (tests give one whose packed program is a stand-in).
  Os* packOs = nullptr;

  Button genBtn, installBtn, uninstallBtn, copyBtn, modelReqBtn, modelReqClose, logToggle;
  Button dismissBtn;  // "返回装机页" under an ended run
  Button batchGenBtn, batchCopyBtn, exportBtn, openDirBtn;
  RowButtons diskBtns;
  ui::Clickable scrim;
  void escape() override;
  CheckupCard checkupCard;

 private:
  // The window's run as the page shows it: a dismissed ended run reads as no
  // run.
  WorkflowSnapshot shownRun() const;
  Dims column(Gtx& gtx, const WorkflowSnapshot& snap);
  Dims installCard(Gtx& gtx);
  Dims diskPicker(Gtx& gtx);
  Dims batchCard(Gtx& gtx);
  Dims logCard(Gtx& gtx, const WorkflowSnapshot& snap);
  Dims logPanel(Gtx& gtx, const LaunchView& snap, RunKind kind);
  Dims successHero(Gtx& gtx, RunKind kind);
  void setClaimErr(const std::string& s);
  void startRun(RunOptions o);
};

}  // namespace kestrune
