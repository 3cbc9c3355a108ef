#include "install/live_run.h"

#include <chrono>
#include <utility>

#include "center/jsoncodec.h"
#include "install/log_follower.h"

namespace kestrune {

namespace {

// Held only for the moment of a claim and never handed to a child, so two
// claimers cannot both break a leftover lock and both win.
constexpr const char* kClaimGuardName = "install.claim";
// A claimer waits out another claim (up to a second); a findLiveRun's
// shared lock lasts an instant, so a few looks at a held lock suffice.
constexpr int kGuardTries = 100;
constexpr int kLockTries = 5;
constexpr std::chrono::milliseconds kRetryPause{10};

std::string inDir(Os& os, const char* name) { return stateDir(os) + "/" + name; }

std::string recordText(const RunInfo& i) {
  Json j;
  j["kind"] = i.kind == RunKind::Uninstall ? "uninstall" : "install";
  j["pid"] = static_cast<std::int64_t>(i.pid);
  j["log"] = i.log;
  j["creds"] = i.creds;
  j["started_at"] = i.startedAt;
  j["ended"] = i.ended;
  return j.dump(2) + "\n";
}

std::optional<RunInfo> readRecord(Os& os) {
  auto text = os.readFile(inDir(os, kRunRecordName), 64 << 10);
  if (!text) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  RunInfo i;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{0};
  };
  i.kind = str("kind") == "uninstall" ? RunKind::Uninstall : RunKind::Install;
  i.pid = static_cast<long>(num("pid"));
  i.log = str("log");
  i.creds = str("creds");
  i.startedAt = num("started_at");
  auto e = j.find("ended");
  i.ended = e != j.end() && e->is_boolean() && e->get<bool>();
  return i;
}

// The wrapper's last line is in the log: the run is over, whoever still
// holds the lock.
bool logEnded(Os& os, const std::string& log) {
  if (log.empty()) return false;
  auto text = os.readFile(log, std::size_t{256} << 20);
  return text && stripColour(*text).find(kDoneMarker) != std::string::npos;
}

// Held and recorded as neither ended nor finished in its log.
bool recordShowsLive(Os& os, const std::optional<RunInfo>& r) {
  return !r || (!r->ended && !logEnded(os, r->log));
}

LiveRun liveFrom(Os& os, std::optional<RunInfo> r) {
  LiveRun l;
  if (r) {
    l.info = std::move(*r);
  } else {
    l.info.log = inDir(os, "install.log");
  }
  l.starterAlive = l.info.pid > 0 && os.processAlive(l.info.pid);
  return l;
}

}  // namespace

std::optional<LiveRun> findLiveRun(Os& os) {
  auto held = os.lockTaken(inDir(os, kRunLockName));
  if (!held || !*held) return std::nullopt;
  auto rec = readRecord(os);
  if (!recordShowsLive(os, rec)) return std::nullopt;
  return liveFrom(os, std::move(rec));
}

RunSlot::RunSlot(Os& os, NativeHandle h, RunInfo info, std::string record)
    : os_(&os), handle_(h), info_(std::move(info)), record_(std::move(record)) {}

RunSlot::RunSlot(RunSlot&& o) noexcept
    : os_(o.os_),
      handle_(std::exchange(o.handle_, kNoHandle)),
      info_(std::move(o.info_)),
      record_(std::move(o.record_)) {}

RunSlot& RunSlot::operator=(RunSlot&& o) noexcept {
  if (this != &o) {
    release();
    os_ = o.os_;
    handle_ = std::exchange(o.handle_, kNoHandle);
    info_ = std::move(o.info_);
    record_ = std::move(o.record_);
  }
  return *this;
}

RunSlot::~RunSlot() { release(); }

Status RunSlot::setCreds(const std::string& path) {
  if (handle_ == kNoHandle) return fail("安装名额已经释放");
  info_.creds = path;
  return os_->writeFileAtomic(record_, recordText(info_), 0600);
}

void RunSlot::finished() {
  if (handle_ == kNoHandle) return;
  info_.ended = true;
  // Written while we still hold the lock, so no later claimer's record is
  // overwritten. A failure leaves the log's end sentinel to tell.
  (void)os_->writeFileAtomic(record_, recordText(info_), 0600);
  release();
}

void RunSlot::release() {
  if (handle_ == kNoHandle) return;
  os_->closeHandle(std::exchange(handle_, kNoHandle));
}

std::expected<RunSlot, RunSlotRefused> claimRunSlot(Os& os, RunKind kind, const std::string& log) {
  auto refused = [](std::string text) {
    return std::unexpected(RunSlotRefused{false, std::nullopt, std::move(text)});
  };
  const std::string lockPath = inDir(os, kRunLockName);
  const std::string guardPath = inDir(os, kClaimGuardName);

  std::optional<NativeHandle> guard;
  for (int i = 0; i < kGuardTries && !guard; ++i) {
    auto g = os.tryLockFile(guardPath, 0600);
    if (!g) return refused("无法锁定安装名额：" + g.error().msg);
    if (const std::optional<NativeHandle>& held = *g) guard = *held;
    if (!guard) os.sleep(kRetryPause);
  }
  if (!guard) return refused("另一个客户端正在抢占安装名额，请稍后再试");
  struct GuardRelease {
    Os& os;
    NativeHandle h;
    ~GuardRelease() { os.closeHandle(h); }
  } guardRelease{os, *guard};

  std::optional<NativeHandle> lock;
  std::optional<RunInfo> holder;
  for (int i = 0; i < kLockTries && !lock; ++i) {
    auto l = os.tryLockFile(lockPath, 0600);
    if (!l) return refused("无法锁定安装名额：" + l.error().msg);
    if (const std::optional<NativeHandle>& held = *l) {
      lock = *held;
      break;
    }
    holder = readRecord(os);
    if (!recordShowsLive(os, holder)) {
      // The run is over but something it started keeps the old file open:
      // a new file leaves that holder with a lock nobody asks about.
      if (auto rm = os.remove(lockPath); !rm) return refused("无法锁定安装名额：" + rm.error().msg);
      continue;
    }
    // Held by a run, or for an instant by someone's findLiveRun: look again.
    os.sleep(kRetryPause);
  }
  if (!lock)
    return std::unexpected(RunSlotRefused{true, liveFrom(os, std::move(holder)), "正在安装中"});

  RunInfo info;
  info.kind = kind;
  info.pid = os.currentPid();
  info.log = log.empty() ? inDir(os, "install.log") : log;
  info.startedAt =
      std::chrono::duration_cast<std::chrono::seconds>(os.wallNow().time_since_epoch()).count();
  const std::string recordPath = inDir(os, kRunRecordName);
  (void)os.remove(info.log);
  if (auto w = os.writeFileAtomic(recordPath, recordText(info), 0600); !w) {
    os.closeHandle(*lock);
    return refused("无法记录安装名额：" + w.error().msg);
  }
  return RunSlot(os, *lock, std::move(info), recordPath);
}

}  // namespace kestrune
