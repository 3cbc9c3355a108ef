/*
 * Answers operating-system calls for code under test. A call is typically logged first, then may
 * return a planted error, then a planted answer, and only after that goes to real_; some calls
 * skip one or more of these steps. Because the log comes first, it shows what was attempted, not
 * what succeeded. mu_ guards the log and the planted tables, and is released before real_, a
 * program's handler or onSleep runs. Fields such as home, self and realSpawn are set directly by
 * tests, without that lock.
 */
#include "support/fake_os.h"

#include <thread>

namespace kestrune::testing {

// The machine's own values are only starting points, copied once; a test that assigns home or temp
// afterwards changes what the methods below return.
FakeOs::FakeOs() : real_(platformOs()) {
  home = real_->homeDir();
  temp = real_->tempDir();
  admin = real_->isAdmin();
  uid = real_->userId();
  cpus = real_->processorCount();
}

void FakeOs::answer(const std::string& program, int exitCode, std::string out) {
  // The output is moved into the handler and copied out on each run, so one planted answer serves
  // any number of spawns.
  answerWith(program, [exitCode, out = std::move(out)](const SpawnSpec&) {
    SpawnResult r;
    r.started = true;
    r.exitCode = exitCode;
    r.out = out;
    return r;
  });
}

void FakeOs::answerWith(const std::string& program,
                        std::function<SpawnResult(const SpawnSpec&)> fn) {
  std::lock_guard lk(mu_);
  programs_[program] = std::move(fn);
}

// Nothing waits here: the handler returns at once with timedOut set, so a test of a timeout costs
// no time.
void FakeOs::hang(const std::string& program) {
  answerWith(program, [](const SpawnSpec&) {
    SpawnResult r;
    r.started = true;
    r.timedOut = true;
    return r;
  });
}

// The failure stays until clearFailure. op is the bare method name that injected looks up, such as
// "readFile"; a misspelt one simply never matches.
void FakeOs::failOp(const std::string& op, const std::string& text) {
  std::lock_guard lk(mu_);
  failures_[op] = text;
}

// Removes the standing failure only; one planted by failOpOnce stays until it is used.
void FakeOs::clearFailure(const std::string& op) {
  std::lock_guard lk(mu_);
  failures_.erase(op);
}

void FakeOs::failOpOnce(const std::string& op, const std::string& text) {
  std::lock_guard lk(mu_);
  onceFailures_[op] = text;
}

void FakeOs::file(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(content);
}

void FakeOs::dropFile(const std::string& path) {
  std::lock_guard lk(mu_);
  files_.erase(path);
}

void FakeOs::disk(const std::string& path, std::uint64_t dev, double freeGiB) {
  // Counts blocks of 4096 bytes, rounded to the nearest: 0.7 GiB is 183500.8 blocks and becomes
  // 183501. freeGiB must not be negative, as the result is unsigned.
  std::uint64_t blocks = static_cast<std::uint64_t>(freeGiB * 1024 * 1024 * 1024 / 4096 + 0.5);
  std::lock_guard lk(mu_);
  disks_[path] = FsStat{blocks, 4096, dev};
}

void FakeOs::diskStat(const std::string& path, FsStat st) {
  std::lock_guard lk(mu_);
  disks_[path] = st;
}

void FakeOs::setEnv(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lk(mu_);
  // An empty value is stored too, not erased: env then reports the variable as unset even when the
  // real environment has it.
  env_[name] = std::move(value);
}

std::vector<std::string> FakeOs::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeOs::callsOf(const std::string& prefix) const {
  std::vector<std::string> out;
  // Matches by plain prefix, so "remove" also collects the removeAll lines; "remove " with the
  // space does not. calls() returns a copy, so the loop needs no lock.
  for (auto& c : calls())
    if (c.starts_with(prefix)) out.push_back(c);
  return out;
}

std::vector<SpawnSpec> FakeOs::spawns() const {
  std::lock_guard lk(mu_);
  return spawns_;
}

std::vector<std::chrono::milliseconds> FakeOs::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

int FakeOs::diskSpaceCalls() const {
  std::lock_guard lk(mu_);
  return diskSpaceCalls_;
}

void FakeOs::record(std::string line) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(line));
}

// A one-time failure goes before a standing one and is used up here; the next call with the same
// op then meets the standing one, if there is one. Each call may consume a failure, so a method
// must ask just once.
std::optional<Error> FakeOs::injected(const std::string& op) {
  std::lock_guard lk(mu_);
  if (auto once = onceFailures_.find(op); once != onceFailures_.end()) {
    // Copied before the erase, which destroys the entry that the text lives in.
    Error e(once->second);
    onceFailures_.erase(once);
    return e;
  }
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error(it->second);
}

// Decides in this order: planted failure, empty command, planted program, the real spawn if
// realSpawn is set, and otherwise a "not found" start error. The launch is in the log and in
// spawns_ whichever way it ends.
SpawnResult FakeOs::spawn(const SpawnSpec& launch) {
  std::string line = "spawn";
  // Joined with spaces for easy matching, so an argument that contains a space looks like two;
  // spawns() keeps the arguments apart.
  for (const auto& a : launch.argv) line += " " + a;
  record(line);
  std::function<SpawnResult(const SpawnSpec&)> fn;
  {
    // The handler is copied out under the lock and called after it is released, so it may use this
    // object's other methods or take its time without holding up other threads.
    std::lock_guard lk(mu_);
    spawns_.push_back(launch);
    if (!launch.argv.empty())
      if (auto it = programs_.find(launch.argv[0]); it != programs_.end()) fn = it->second;
  }
  SpawnResult r;
  if (auto e = injected("spawn")) {
    r.startError = e->msg;
    return r;
  }
  if (launch.argv.empty()) {
    r.startError = "没有要运行的命令";
    return r;
  }
  if (!fn) {
    if (realSpawn) return real_->spawn(launch);
    r.startError = "exec: \"" + launch.argv[0] + "\": executable file not found in $PATH";
    return r;
  }
  return fn(launch);
}

std::optional<std::string> FakeOs::findProgram(const std::string& program) {
  record("findProgram " + program);
  std::unique_lock lk(mu_);
  // A planted program is found whatever realSpawn says. The lock goes before real_ is asked, which
  // is why this is a unique_lock.
  if (!programs_.contains(program)) {
    lk.unlock();
    return realSpawn ? real_->findProgram(program) : std::nullopt;
  }
  // A bare name gets a made-up path: "git" becomes "/usr/bin/git". spawn looks up argv[0] exactly,
  // so code that runs the returned path needs a handler planted under that path.
  return program.find('/') == std::string::npos ? "/usr/bin/" + program : program;
}

bool FakeOs::processAlive(long p) {
  record("processAlive " + std::to_string(p));
  std::lock_guard lk(mu_);
  return p > 0 && alive.contains(p);
}

// Sends no signal: it only takes the pid out of alive, so a number that happens to belong to a
// real process does no harm, and processAlive then says false.
void FakeOs::killProcess(long p) {
  record("killProcess " + std::to_string(p));
  std::lock_guard lk(mu_);
  alive.erase(p);
}

bool FakeOs::isOwnAgentProcess(long p, int port) {
  record("isOwnAgentProcess " + std::to_string(p) + " " + std::to_string(port));
  std::lock_guard lk(mu_);
  // The port is logged but has no part in the answer.
  return ownAgents.contains(p);
}

std::optional<std::string> FakeOs::env(const std::string& name) {
  {
    std::lock_guard lk(mu_);
    // An entry that holds no value is returned as it is, and does not fall through to the real
    // environment.
    if (auto it = env_.find(name); it != env_.end()) return it->second;
  }
  return real_->env(name);
}

std::string FakeOs::homeDir() { return home; }
std::string FakeOs::tempDir() { return temp.empty() ? "/tmp" : temp; }
std::string FakeOs::selfExe() { return self; }

Result<std::string> FakeOs::hostName() {
  record("hostName");
  if (auto e = injected("hostName")) return fail(*e);
  return host;
}

Result<std::string> FakeOs::randomBytes(std::size_t n) {
  record("randomBytes " + std::to_string(n));
  if (auto e = injected("randomBytes")) return fail(*e);
  return real_->randomBytes(n);
}

Result<std::string> FakeOs::readFile(const std::string& path, std::size_t max) {
  record("readFile " + path);
  if (auto e = injected("readFile")) return fail(*e);
  {
    std::lock_guard lk(mu_);
    // Planted content hides a file on disk and is cut to max: "abcdef" with a max of 4 gives
    // "abcd".
    if (auto it = files_.find(path); it != files_.end()) return it->second.substr(0, max);
  }
  // What the machine itself would say is never the answer of a fake.
  if (path.starts_with("/proc/") || path.starts_with("/sys/"))
    return fail("open " + path + ": No such file or directory");
  return real_->readFile(path, max);
}

Status FakeOs::writeFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  record("writeFileAtomic " + path);
  if (auto e = injected("writeFileAtomic")) return fail(*e);
  // Changes the real disk only. A file planted under the same path is not updated, so readFile
  // keeps giving the planted text; rename, remove and removeAll leave planted files alone in the
  // same way.
  return real_->writeFileAtomic(path, content, mode);
}

Status FakeOs::rename(const std::string& from, const std::string& to) {
  record("rename " + from + " " + to);
  if (auto e = injected("rename")) return fail(*e);
  return real_->rename(from, to);
}

Status FakeOs::remove(const std::string& path) {
  record("remove " + path);
  if (auto e = injected("remove")) return fail(*e);
  return real_->remove(path);
}

Status FakeOs::removeAll(const std::string& path) {
  record("removeAll " + path);
  if (auto e = injected("removeAll")) return fail(*e);
  return real_->removeAll(path);
}

Status FakeOs::makeDirs(const std::string& path, unsigned mode) {
  record("makeDirs " + path);
  if (auto e = injected("makeDirs")) return fail(*e);
  return real_->makeDirs(path, mode);
}

Result<std::string> FakeOs::makeTempDir(const std::string& parent, const std::string& prefix) {
  record("makeTempDir " + parent + " " + prefix);
  if (auto e = injected("makeTempDir")) return fail(*e);
  return real_->makeTempDir(parent, prefix);
}

// Looks only at the disk: a file planted with file() is not seen here, and the call leaves no
// trace in the log.
std::optional<FileInfo> FakeOs::fileInfo(const std::string& path) { return real_->fileInfo(path); }

Result<std::vector<std::string>> FakeOs::listDir(const std::string& path) {
  record("listDir " + path);
  if (auto e = injected("listDir")) return fail(*e);
  {
    std::lock_guard lk(mu_);
    // Builds directories out of planted paths. With "/proc/12/stat" and "/proc/12/cmdline"
    // planted, listing "/proc" cuts the prefix "/proc/", keeps "12" from each, and the set reduces
    // them to one name.
    std::string prefix = path.ends_with('/') ? path : path + "/";
    std::set<std::string> names;
    for (const auto& [p, content] : files_) {
      if (!p.starts_with(prefix) || p.size() == prefix.size()) continue;
      std::string rest = p.substr(prefix.size());
      names.insert(rest.substr(0, rest.find('/')));
    }
    // Planted names replace the real listing and are not merged with it.
    if (!names.empty()) return std::vector<std::string>(names.begin(), names.end());
  }
  if (path == "/proc" || path == "/sys" || path.starts_with("/proc/") || path.starts_with("/sys/"))
    return fail("opendir " + path + ": No such file or directory");
  return real_->listDir(path);
}

std::optional<FsStat> FakeOs::diskSpace(const std::string& path) {
  std::lock_guard lk(mu_);
  ++diskSpaceCalls_;
  // Logged directly because record would take mu_ again while it is held here. A path without a
  // planted disk gives no answer, never the machine's own figures.
  calls_.push_back("diskSpace " + path);
  auto it = disks_.find(path);
  if (it == disks_.end()) return std::nullopt;
  return it->second;
}

Result<NativeHandle> FakeOs::openAppend(const std::string& path, unsigned mode) {
  record("openAppend " + path);
  if (auto e = injected("openAppend")) return fail(*e);
  return real_->openAppend(path, mode);
}

void FakeOs::closeHandle(NativeHandle h) { real_->closeHandle(h); }

Result<FileRead> FakeOs::readFileNoFollow(const std::string& path, std::size_t max) {
  record("readFileNoFollow " + path);
  if (auto e = injected("readFileNoFollow")) return fail(*e);
  {
    std::lock_guard lk(mu_);
    if (auto it = files_.find(path); it != files_.end()) {
      FileRead r;
      r.content = it->second.substr(0, max);
      r.info.type = FileInfo::Type::Regular;
      // The full size, even when content was cut to max, so a caller can tell that the file is
      // longer than what it got.
      r.info.size = it->second.size();
      r.info.mode = 0600;
      r.info.ownedByUs = true;
      r.info.owner = uid;
      return r;
    }
  }
  if (path.starts_with("/proc/") || path.starts_with("/sys/"))
    return fail("open " + path + ": No such file or directory");
  return real_->readFileNoFollow(path, max);
}

Result<NativeHandle> FakeOs::createExclusive(const std::string& path, unsigned mode) {
  record("createExclusive " + path);
  if (auto e = injected("createExclusive")) return fail(*e);
  return real_->createExclusive(path, mode);
}

Result<NativeHandle> FakeOs::openTruncate(const std::string& path, unsigned mode) {
  record("openTruncate " + path);
  if (auto e = injected("openTruncate")) return fail(*e);
  return real_->openTruncate(path, mode);
}

Result<NativeHandle> FakeOs::openRead(const std::string& path) {
  record("openRead " + path);
  if (auto e = injected("openRead")) return fail(*e);
  return real_->openRead(path);
}

Result<std::string> FakeOs::readSome(NativeHandle h, std::size_t max) {
  // Reads through a handle can be made to fail but are not logged, here and in readAt.
  if (auto e = injected("readSome")) return fail(*e);
  return real_->readSome(h, max);
}

Result<std::string> FakeOs::readAt(NativeHandle h, std::uint64_t offset, std::size_t max) {
  if (auto e = injected("readAt")) return fail(*e);
  return real_->readAt(h, offset, max);
}

Status FakeOs::writeAll(NativeHandle h, std::string_view data) {
  // Only the length is logged, not the data.
  record("writeAll " + std::to_string(data.size()));
  if (auto e = injected("writeAll")) return fail(*e);
  return real_->writeAll(h, data);
}

Status FakeOs::writeAt(NativeHandle h, std::uint64_t offset, std::string_view data) {
  record("writeAt");
  if (auto e = injected("writeAt")) return fail(*e);
  return real_->writeAt(h, offset, data);
}

Status FakeOs::resizeHandle(NativeHandle h, std::uint64_t size) {
  record("resizeHandle");
  if (auto e = injected("resizeHandle")) return fail(*e);
  return real_->resizeHandle(h, size);
}

Status FakeOs::syncHandle(NativeHandle h) {
  record("syncHandle");
  if (auto e = injected("syncHandle")) return fail(*e);
  return real_->syncHandle(h);
}

std::optional<FileInfo> FakeOs::handleInfo(NativeHandle h) { return real_->handleInfo(h); }

std::chrono::steady_clock::time_point FakeOs::now() {
  // With manualClock set, time stands still between calls and moves when sleep adds to it.
  if (!manualClock) return real_->now();
  std::lock_guard lk(mu_);
  return t;
}

std::chrono::system_clock::time_point FakeOs::wallNow() {
  if (!manualClock) return real_->wallNow();
  std::lock_guard lk(mu_);
  return wall;
}

void FakeOs::sleep(std::chrono::milliseconds d) {
  bool manual;
  {
    std::lock_guard lk(mu_);
    sleeps_.push_back(d);
    // Read once under the lock, so that the choice between moving the clock and really waiting
    // stays the same even if onSleep changes manualClock.
    manual = manualClock;
    if (manual) {
      t += d;
      wall += d;
    }
  }
  // Runs after the manual clock has moved and with mu_ free, so the callback sees the new time
  // from now() and may plant files or failures.
  if (onSleep) onSleep(d);
  if (!manual) real_->sleep(d);
}

// ---- run locks ----

Result<std::optional<NativeHandle>> FakeOs::tryLockFile(const std::string& path, unsigned mode) {
  record("tryLockFile " + path);
  if (auto e = injected("tryLockFile")) return fail(*e);
  return real_->tryLockFile(path, mode);
}

Result<bool> FakeOs::lockTaken(const std::string& path) {
  record("lockTaken " + path);
  if (auto e = injected("lockTaken")) return fail(*e);
  return real_->lockTaken(path);
}

Os::SocketReply FakeOs::exchangeLocal(const std::string& path, const std::string& request,
                                      std::chrono::milliseconds timeout, std::size_t max,
                                      const std::function<bool(std::string_view)>& complete) {
  record("exchangeLocal " + path);
  if (auto e = injected("exchangeLocal")) {
    SocketReply r;
    r.status = SocketReply::Status::Failed;
    r.error = e->msg;
    return r;
  }
  // sockets lists the paths a test allows. Any other is reported as missing without connecting, so
  // a service that is really running on the machine is not reached by accident.
  if (!sockets.contains(path)) {
    SocketReply r;
    r.status = SocketReply::Status::Missing;
    r.error = "connect " + path + ": No such file or directory";
    return r;
  }
  return real_->exchangeLocal(path, request, timeout, max, complete);
}

// ---- local channels ----

Result<std::pair<NativeHandle, NativeHandle>> FakeOs::channelPair() {
  record("channelPair");
  if (auto e = injected("channelPair")) return fail(*e);
  return real_->channelPair();
}

Result<std::optional<std::string>> FakeOs::channelRead(NativeHandle end, std::size_t max,
                                                       std::chrono::milliseconds wait) {
  // Not logged, unlike channelSend, so a loop that polls for data does not fill the log.
  if (auto e = injected("channelRead")) return fail(*e);
  return real_->channelRead(end, max, wait);
}

Status FakeOs::channelSend(NativeHandle end, std::string_view data,
                           std::chrono::milliseconds limit) {
  record("channelSend " + std::to_string(data.size()));
  if (auto e = injected("channelSend")) return fail(*e);
  return real_->channelSend(end, data, limit);
}

void FakeOs::channelShutdown(NativeHandle end) { real_->channelShutdown(end); }

}  // namespace kestrune::testing
