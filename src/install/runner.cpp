/*
 * Drives one privileged install or uninstall at a time and turns its log into the state a front
 * end reads. Start prepares the installer and wrapper, clears the old state through reset, and
 * launches a background task; poll meanwhile follows install.log, and applyView ends the run when
 * the end sentinel shows up. When the task's command returns, wait settles a run the log left
 * open. A run can thus be ended from several places, so each of them checks `running` under the
 * mutex first, and late arrivals are told apart by the generation counter. With credsLater,
 * awaitAuthorised must succeed before handOver, or abandon drops the run.
 */
#include "install/runner.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "center/state.h"
#include "install/creds_sweep.h"
#include "install/embedded.h"
#include "install/sha256.h"
#include "install/text_bits.h"
#include "os/base/textfmt.h"

namespace kestrune {

using textbits::isBlank;

Runner::Runner(Os& os, std::function<void()> inv, std::shared_ptr<AdminRunner> admin,
               std::optional<std::string> installer)
    : onInvalidate(std::move(inv)),
      os_(os),
      admin_(std::move(admin)),
      installer_(std::move(installer)) {
  logPath_ = stateDir(os_) + "/install.log";
}

Runner::~Runner() { closeHandover(); }

std::shared_ptr<Runner> newRunner(Os& os, std::function<void()> onInvalidate,
                                  std::shared_ptr<AdminRunner> admin,
                                  std::optional<std::string> installer) {
  if (!admin) admin = platformAdminRunner(os);
  auto r =
      std::make_shared<Runner>(os, std::move(onInvalidate), std::move(admin), std::move(installer));
  if (!findLiveRun(os)) (void)os.remove(r->logPath());
  return r;
}

bool Runner::adopt(const LiveRun& live) {
  {
    CountedLock g(mu, changes_);
    if (running) return false;
    // Unlike reset, this leaves install.log in place, because the other process is still writing
    // it. The generation still moves on, so a poll that began earlier drops its read.
    beginRunLocked(live.info.kind == RunKind::Uninstall ? kTitleUninstall : kTitleInstall, true);
  }
  poll();
  invalidate();
  return true;
}

bool Runner::adopted() const {
  std::lock_guard<std::mutex> g(mu);
  return adopted_;
}

void Runner::watchAdopted() {
  if (!adopted()) return;
  // Taken once: if another run begins while this loop sleeps, the numbers differ and the loop
  // leaves that run alone.
  uint64_t gen = generation();
  // The sentinel ends the run in poll; a slot freed without it (a run
  // killed, or one on a terminal that logs nowhere) ends it here.
  for (int round = 0;; ++round) {
    os_.sleep(std::chrono::milliseconds(500));
    if (generation() != gen || !snapshot().running) break;
    if (poll()) invalidate();
    // The slot is looked up only in rounds 3, 7, 11 and so on, about every two seconds, while the
    // log is polled in each round.
    if (round % 4 != 3 || findLiveRun(os_)) continue;
    // One more read after the slot was found free: the sentinel may have been written between the
    // poll above and the lookup, and without this read a finished run would be shown as failed.
    if (poll()) invalidate();
    {
      CountedLock g(mu, changes_);
      // Checked again under the lock, since the last poll may just have ended the run with its
      // real outcome.
      if (gen != gen_ || !running) break;
      running = false;
      done = true;
      ok = false;
      reason = "安装进程已经结束，日志里没有它的结果（它可能在终端里运行，或被中途结束）";
      lines.emplace_back("");
      lines.push_back("× " + reason);
    }
    invalidate();
    break;
  }
  (void)sweepStaleCreds(os_);
}

Status Runner::elevationReady() { return admin_ ? admin_->ready() : Status(); }

uint64_t Runner::changes() const {
  std::lock_guard<std::mutex> g(mu);
  return changes_;
}

RunnerSnapshot Runner::snapshot() const {
  std::lock_guard<std::mutex> g(mu);
  // All five fields are copied under one lock, so a reader cannot see the lines of one moment with
  // the outcome of another.
  return {title, lines, running, done, ok};
}
std::string Runner::reasonOf() const {
  std::lock_guard<std::mutex> g(mu);
  return reason;
}
std::string Runner::envOnlyOf() const {
  std::lock_guard<std::mutex> g(mu);
  return envOnly;
}
std::string Runner::needRebootOf() const {
  std::lock_guard<std::mutex> g(mu);
  return needReboot;
}
std::string Runner::dataDriveOf() const {
  std::lock_guard<std::mutex> g(mu);
  return dataDrive;
}
bool Runner::noIdleDetectOf() const {
  std::lock_guard<std::mutex> g(mu);
  return noIdleDetect;
}

void Runner::invalidate() {
  std::function<void()> f;
  {
    CountedLock g(mu, changes_);
    // Copied under the lock and called after it is released: the action may call snapshot() or
    // another reader, which would deadlock on this non-recursive mutex.
    f = onInvalidate;
  }
  if (f) f();
}

void Runner::reset(const std::string& t) {
  // The old log goes first: removed after the fields, a poll in between
  // would read the previous run's end sentinel and end the new run with it.
  (void)os_.remove(logPath_);
  CountedLock g(mu, changes_);
  beginRunLocked(t, false);
}

// The chosen disk, folder and idle-detection option are not cleared here: Start stores them before
// it calls reset, and startPrivileged reads two of them afterwards.
void Runner::beginRunLocked(const std::string& t, bool adopted) {
  title = t;
  reason.clear();
  envOnly.clear();
  needReboot.clear();
  lines.clear();
  follower_.clear();
  // Forces the next poll to read the whole file, even if the new log happens to have the inode,
  // size and time of the old one.
  haveLast_ = false;
  ++gen_;
  running = true;
  done = false;
  ok = false;
  adopted_ = adopted;
}

void Runner::failStart(const std::string& why) {
  {
    CountedLock g(mu, changes_);
    // A run that has already ended keeps its first outcome.
    if (!running) return;
    running = false;
    done = true;
    ok = false;
    reason = why;
    lines.emplace_back("");
    lines.push_back("× " + why);
  }
  invalidate();
}

// Stores the reboot and environment-only notes whenever the view has them, but handles the exit
// status only while the run is still open. Later polls of the same finished log therefore add no
// second set of closing lines.
void Runner::applyView(const LogView& v) {
  if (v.needReboot) needReboot = *v.needReboot;
  if (v.envOnly) envOnly = *v.envOnly;
  if (!v.doneCode || !running) return;
  const std::string& code = *v.doneCode;
  running = false;
  done = true;
  ok = code == "0";
  // Status 3 still counts as not ok. The installer's own reboot text wins; this one only fills in
  // when the log gave none.
  if (code == "3" && needReboot.empty()) needReboot = "Windows 需要重启一次才能继续";
  if (code == "4") {
    // Setting the reason here also skips the diagnosis below, which runs only while the reason is
    // empty.
    reason = "没有拿到管理员权限，安装没有开始（什么都没改）";
    lines.emplace_back("");
    lines.emplace_back("× 需要管理员权限才能装。");
    lines.emplace_back("  怎么办：右键客户端 →「以管理员身份运行」，再点一次安装。");
  }
  if (!ok && reason.empty()) {
    reason = diagnose(lines);
    if (reason.empty()) {
      // Fallback when diagnose recognises nothing: the step number is the count of non-blank lines
      // held, and the text comes from the last of them. Lines "a", "", "b" give step 2 and "b".
      size_t nonBlank = 0;
      const std::string* lastLine = nullptr;
      for (const auto& l : lines)
        if (!isBlank(l)) {
          ++nonBlank;
          lastLine = &l;
        }
      if (lastLine)
        reason = fmt::format("安装在第 {} 步附近失败：{}", nonBlank, firstLine(*lastLine));
      else
        reason = fmt::format("安装失败（退出码 {}），日志区没有更多线索", code);
    }
  }
}

namespace {

// Reads [from, end of file) of an open log, in pieces of at most 1 MiB; a
// piece shorter than asked is the end (growth after it shows at the next
// poll as a size that differs from what was read).
bool readFrom(Os& os, NativeHandle h, uint64_t from, uint64_t sizeSeen, std::string& out) {
  uint64_t off = from;
  for (;;) {
    uint64_t expected = sizeSeen > off ? sizeSeen - off : 0;
    // Asks for one byte more than expected, so a file that has not grown ends in a single read:
    // 10000 bytes seen, 10001 asked, 10000 got. At 3 MiB it takes three full pieces and then a
    // 4096-byte request that returns nothing.
    auto ask = static_cast<size_t>(std::clamp<uint64_t>(expected + 1, 4096, 1u << 20));
    auto piece = os.readAt(h, off, ask);
    if (!piece) return false;
    const size_t got = piece->size();
    if (out.empty())
      out = std::move(*piece);
    else
      out += *piece;
    off += got;
    if (got < ask) return true;
  }
}

}  // namespace

// Works in three steps: copy what was last read under the lock, do the file work without it, then
// take the lock again and store the result only if nothing else moved on meanwhile. Polls from
// several threads can overlap; the one that stores first wins.
bool Runner::poll() {
  uint64_t gen;
  size_t have;
  bool haveLast;
  uint64_t dev, ino;
  int64_t mt;
  {
    CountedLock g(mu, changes_);
    gen = gen_;
    have = follower_.rawSize();
    haveLast = haveLast_;
    dev = lastDev_;
    ino = lastIno_;
    mt = lastMtimeNs_;
  }
  auto st = os_.fileInfo(logPath_);
  if (!st || st->type != FileInfo::Type::Regular) return false;
  bool sameFile = haveLast && st->device == dev && st->inode == ino;
  size_t size = static_cast<size_t>(st->size);
  // The time stamp is compared too, so a file rewritten in place to the same length is still
  // noticed.
  if (sameFile && size == have && st->mtimeNs == mt) return false;
  // Grown in place: only the new bytes. Shrunk, rewritten or replaced: all.
  bool append = sameFile && size > have;

  auto h = os_.openRead(logPath_);
  if (!h) return false;
  std::string chunk;
  auto opened = os_.handleInfo(*h);
  bool okRead = opened.has_value();
  // The path may have been replaced between the stat and the open. The bytes already held then
  // belong to another file, so the new one is read from its start.
  if (okRead && append && (opened->device != st->device || opened->inode != st->inode))
    append = false;
  okRead = okRead && readFrom(os_, *h, append ? have : 0, st->size, chunk);
  // Asked again after reading, on the same handle, so the remembered time stamp can be matched
  // with the size that was really read.
  std::optional<FileInfo> after = okRead ? os_.handleInfo(*h) : std::nullopt;
  os_.closeHandle(*h);
  if (!after) return false;

  {
    CountedLock g(mu, changes_);
    // Another poll (or a reset) got here first: its result stands.
    if (gen != gen_ || follower_.rawSize() != have || haveLast_ != haveLast) return false;
    // With 100 bytes held and 50 read, the total is 150. If the file is 170 bytes by now, the time
    // stamp is stored as -1, which keeps the next poll from taking the log as unchanged.
    size_t total = (append ? have : 0) + chunk.size();
    lastDev_ = after->device;
    lastIno_ = after->inode;
    // Growth after our read shows as a size mismatch next time.
    lastMtimeNs_ = static_cast<size_t>(after->size) == total ? after->mtimeNs : -1;
    haveLast_ = true;
    if (append) {
      if (chunk.empty()) return false;
      follower_.append(chunk);
    } else {
      // A whole read of what we had already (say, only the time stamp
      // changed) is no change.
      LogView before = follower_.view();
      size_t beforeSize = follower_.rawSize();
      follower_.clear();
      follower_.append(chunk);
      if (follower_.rawSize() == beforeSize && follower_.view() == before) return false;
    }
    // The lines in place: an append rewrites only the lines it changed, not
    // the 400 of the view.
    applyView(follower_.viewInto(lines));
  }
  return true;
}

// The run is checked before the log, so after a poll here ends it, the redraw still happens and
// the loop returns one round later.
void Runner::watch() {
  for (;;) {
    os_.sleep(std::chrono::milliseconds(500));
    if (!snapshot().running) return;
    if (poll()) invalidate();
  }
}

// Best effort: a log that cannot be opened or written must not disturb the run. It is a separate
// file from install.log, so reset does not remove it.
void Runner::trace(const std::string& text) {
  auto h = os_.openAppend(stateDir(os_) + "/runner.log", 0600);
  if (!h) return;
  (void)os_.writeAll(*h, fmt::format("[{}] {}\n", localTimestamp(), text));
  os_.closeHandle(*h);
}

uint64_t Runner::generation() const {
  std::lock_guard<std::mutex> g(mu);
  return gen_;
}

void Runner::markCanceled(const std::string& message, std::optional<uint64_t> gen) {
  {
    CountedLock g(mu, changes_);
    // Without a `gen` the call applies to whichever run is current. No redraw is requested here;
    // wait does that after the call.
    if (!running || (gen && *gen != gen_)) return;
    running = false;
    done = true;
    ok = false;
    lines.emplace_back("");
    lines.push_back("× " + message);
  }
}

void Runner::wait(const std::optional<Error>& err, const std::string& out,
                  std::optional<uint64_t> gen) {
  // Reads the log a last time before judging: if the sentinel is there, it ends the run, and the
  // process result below no longer changes the outcome.
  poll();
  std::string flat = trimSpace(out);
  {
    std::string t;
    for (size_t i = 0; i < flat.size(); ++i) {
      // Keeps each trace entry on one line; a CR LF pair counts as one break, so "a\r\nb\rc"
      // becomes "a | b | c".
      if (flat[i] == '\r' && i + 1 < flat.size() && flat[i + 1] == '\n') continue;
      if (flat[i] == '\n' || flat[i] == '\r')
        t += " | ";
      else
        t.push_back(flat[i]);
    }
    trace(fmt::format("finish err={} stdout_stderr={}", err ? err->msg : "0", t));
  }
  RunnerSnapshot snap = snapshot();
  // Separates a run that never printed anything, most likely refused before it started, from one
  // that broke off midway.
  bool anyText = false;
  for (const auto& l : snap.lines) anyText = anyText || !isBlank(l);
  std::string clean = trimSpace(stripColour(out));

  // Only the elevation program's own outcome says "cancelled": the texts of
  // the launcher and installer are data (a home folder named li1223 is not
  // Windows' ERROR_CANCELLED).
  if (err && err->kind == ErrorKind::Canceled) {
    markCanceled(kCanceledText, gen);
    invalidate();
    return;
  }
  {
    CountedLock g(mu, changes_);
    if (running && (!gen || *gen == gen_)) {
      running = false;
      done = true;
      ok = false;
      if (!anyText) {
        reason = "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）";
        lines.emplace_back("× 装机脚本没有任何输出就退出了。");
        if (!clean.empty())
          lines.push_back("  系统返回：" + firstLine(clean));
        else if (err)
          lines.push_back("  退出信息：" + firstLine(err->msg));
        lines.emplace_back("");
        lines.emplace_back(
            "  常见原因：UAC 授权被拒 / 安全软件拦截提权 / 组策略禁止以管理员运行。");
        lines.emplace_back("  手动排查：右键客户端 →「以管理员身份运行」，再点一次安装。");
        lines.push_back("  仍然失败，把 " + stateDir(os_) + "/runner.log 发给技术支持。");
      } else if (err) {
        reason = diagnose(snap.lines);
        if (reason.empty()) reason = "安装过程异常退出：" + firstLine(err->msg);
        lines.emplace_back("");
        lines.push_back("× 安装进程非正常结束：" + firstLine(err->msg));
      }
    }
  }
  invalidate();
}

bool Runner::waitFinished(int timeoutMs) {
  return tasks_.waitFor(std::chrono::milliseconds(timeoutMs));
}

// The checks and the installer file come before any state changes, so an error there leaves the
// previous run's display as it was. From reset on, a failure has to go through failStart.
Status Runner::Start(const RunSpec& req) {
  std::string d = stateDir(os_);
  if (auto s = checkStateDirSafe(os_, d); !s) return s;
  auto content = installerText(installer_);
  if (!content) return fail(content.error());
  auto inst = installerFile(os_, *content);
  if (!inst) return fail(inst.error());
  {
    CountedLock g(mu, changes_);
    dataDrive = req.dataDrive;
    dataDir = req.dataDir;
    noIdleDetect = req.noIdleDetect;
  }
  reset(req.uninstall ? kTitleUninstall : kTitleInstall);
  auto st = startPrivileged(req, *inst, *content);
  if (!st) {
    // Left running, the run would never end and block every later start.
    failStart(st.error().msg);
    return st;
  }
  return {};
}

bool Runner::handsCredsLater() const {
  return admin_ && admin_->handsDescriptors() && admin_->takesInput();
}

void Runner::closeHandover() {
  NativeHandle end;
  {
    CountedLock g(mu, changes_);
    // Taken out under the lock, so of several callers only one gets the handle and closes it; the
    // others find kNoHandle and do nothing.
    end = handover_;
    handover_ = kNoHandle;
  }
  if (end != kNoHandle) {
    os_.channelShutdown(end);
    os_.closeHandle(end);
  }
}

Status Runner::awaitAuthorised() {
  NativeHandle end;
  {
    CountedLock g(mu, changes_);
    end = handover_;
  }
  if (end == kNoHandle) return fail("没有凭据通道");
  std::string got;
  for (;;) {
    // The short timeout lets the loop look at runEnded_ about ten times a second, even when the
    // launcher stays silent.
    auto piece = os_.channelRead(end, 16, std::chrono::milliseconds(100));
    if (!piece) break;
    const std::optional<std::string>& came = *piece;
    if (came.has_value()) {
      if (came->empty()) break;  // closed
      // The word may arrive in pieces, such as "rea" and "dy\n", so they are joined until a
      // newline comes. The match is exact: "ready\nx" is refused.
      got += *came;
      if (got.find('\n') == std::string::npos) continue;
      if (got == "ready\n") return {};
      break;  // not what the launcher says
    }
    bool ended;
    {
      CountedLock g(mu, changes_);
      ended = runEnded_;
    }
    if (ended) break;
  }
  // The privileged run is over without asking: wait for its outcome.
  (void)tasks_.waitFor(std::chrono::seconds(30));
  closeHandover();
  RunnerSnapshot snap = snapshot();
  // Cancellation is recognised by the last line, which markCanceled writes as "× " plus the
  // message. Changing that form in one place only would turn a dismissed dialog into an ordinary
  // failure.
  if (!snap.lines.empty() && snap.lines.back() == std::string("× ") + kCanceledText)
    return std::unexpected(Error(kCanceledText, ErrorKind::Canceled));
  std::string why = reasonOf();
  return fail(why.empty() ? "安装程序没能启动" : why);
}

Status Runner::handOver(const std::string& text) {
  NativeHandle end;
  {
    CountedLock g(mu, changes_);
    end = handover_;
  }
  if (end == kNoHandle) return fail("没有凭据通道");
  // The launcher reads at once; one that stops reading must not hold the
  // workflow for ever.
  auto sent = os_.channelSend(end, text, std::chrono::seconds(30));
  if (!sent) {
    closeHandover();
    return fail("凭据交给安装程序失败：" + sent.error().msg);
  }
  closeHandover();  // end of file for the launcher: it goes on
  return {};
}

void Runner::abandon() {
  // Closed before the wait below: the end of input is what lets a launcher still waiting for
  // credentials finish.
  closeHandover();
  {
    CountedLock g(mu, changes_);
    // The late outcome of the launcher that gave up belongs to no run.
    ++gen_;
    running = false;
    done = false;
    ok = false;
    title.clear();
    lines.clear();
  }
  (void)tasks_.waitFor(std::chrono::seconds(30));
  invalidate();
}

Status Runner::startPrivileged(const RunSpec& req, const std::string& installer,
                               const std::string& installerContent) {
  const bool uninstall = req.uninstall;
  const std::string& credsPath = req.credsPath;
  std::string d = stateDir(os_);
  std::string wrapperPath = d + "/install-run.sh";
  bool nidle;
  std::string folder;
  {
    CountedLock g(mu, changes_);
    nidle = noIdleDetect;
    folder = dataDir;
  }
  const bool later = req.credsLater && !uninstall && handsCredsLater();
  std::vector<std::string> argv;
  NativeHandle logFd = kNoHandle;
  NativeHandle childIn = kNoHandle;
  // With descriptors, the log is opened here and passed along, so the wrapper gets an empty log
  // path. Otherwise the wrapper is given the path and runs directly under bash.
  if (admin_->handsDescriptors()) {
    LaunchFiles f = launchFilesFor(os_, installer, installerContent,
                                   later       ? "-"
                                   : uninstall ? ""
                                               : credsPath);
    // The installer reads the launcher's checked copy, or the file itself
    // when it could not be copied.
    std::string wrapperCreds = later || !f.credsSha.empty() ? privCreds(f.privDir) : f.creds;
    std::string text = wrapScript(privInstaller(f.privDir),
                                  wrapperArgs(uninstall, wrapperCreds, nidle, folder), "");
    if (auto w = os_.writeFileAtomic(wrapperPath, text, 0700); !w) return fail(w.error());
    // The path and hash must be set before launcherArgv builds the command from `f`. The hash is
    // taken from the text in memory, not from the file read back.
    f.wrapper = wrapperPath;
    f.wrapperSha = sha256Hex(text);
    // The client opens the log, so a link planted at install.log is refused
    // here instead of being followed by root.
    auto log = os_.openTruncate(logPath_, 0600);
    if (!log) return fail(fmt::format("打开安装日志 {} 失败：{}", logPath_, log.error().msg));
    logFd = *log;
    if (later) {
      auto pair = os_.channelPair();
      if (!pair) {
        os_.closeHandle(logFd);
        return fail("凭据通道建不起来：" + pair.error().msg);
      }
      // The second end goes to the privileged command as its input and is closed by the task; the
      // first stays in handover_ until closeHandover takes it.
      childIn = pair->second;
      CountedLock g(mu, changes_);
      handover_ = pair->first;
    }
    argv = launcherArgv(f);
  } else {
    std::string text =
        wrapScript(installer, wrapperArgs(uninstall, credsPath, nidle, folder), logPath_);
    if (auto w = os_.writeFileAtomic(wrapperPath, text, 0700); !w) return fail(w.error());
    argv = {"/bin/bash", wrapperPath};
  }

  uint64_t gen;
  {
    CountedLock g(mu, changes_);
    // Read after reset has raised it, so it names this run; the task hands it to wait, which
    // ignores it once a newer run or abandon has moved the counter.
    gen = gen_;
  }
  auto self = shared_from_this();
  auto admin = admin_;
  {
    CountedLock g(mu, changes_);
    // Cleared before the task starts: a true left from an earlier run would make awaitAuthorised
    // give up at once, and clearing it later could erase this task's own signal.
    runEnded_ = false;
  }
  const NativeHandle hold = admin_->handsDescriptors() ? req.runLock : kNoHandle;
  Os& os = os_;
  // The task holds `self`, so the runner outlives the command even if the front end drops its
  // pointer.
  tasks_.start([self, admin, &os, argv = std::move(argv), logFd, childIn, gen, hold] {
    AdminOutcome o = hold != kNoHandle      ? admin->runHolding(argv, logFd, childIn, hold)
                     : childIn != kNoHandle ? admin->runWith(argv, logFd, childIn)
                                            : admin->run(argv, logFd);
    if (logFd != kNoHandle) os.closeHandle(logFd);
    if (childIn != kNoHandle) os.closeHandle(childIn);
    // The generation check protects a newer run, whose freshly opened log would also be an empty
    // regular file at this path.
    if (o.err && o.err->kind == ErrorKind::Canceled && self->generation() == gen) {
      // Nothing ran: leave no empty log behind.
      auto st = os.fileInfo(self->logPath());
      if (st && st->type == FileInfo::Type::Regular && st->size == 0)
        (void)os.remove(self->logPath());
    }
    self->wait(o.err, o.out, gen);
    CountedLock g(self->mu, self->changes_);
    // Set only after wait has stored the outcome, so awaitAuthorised, on seeing it, finds the
    // reason and the closing lines in place.
    self->runEnded_ = true;
  });
  return {};
}

}  // namespace kestrune
