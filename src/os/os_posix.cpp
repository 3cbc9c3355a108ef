// The POSIX twin of the environment seam (Linux and macOS).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "os/base/errno_text.h"
#include "os/local_socket_posix.h"
#include "os/os.h"
#include "os/os_posix_detail.h"
#include "os/os_real.h"

extern char** environ;

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument because close or unlink on a clean-up path can overwrite
// errno; such callers save it first.
std::string pathError(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, errnoText(err));
}

// The signal's description from a constant table (strsignal writes into a
// buffer shared by all threads).
std::string signalText(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* d = ::sigdescr_np(sig)) return d;
#endif
  return fmt::format("signal {}", sig);
}

// stat follows links, so a link to a program counts. The regular-file test is needed because X_OK
// also succeeds on a folder that may be entered.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A pipe whose ends are close-on-exec from the start, so a program another
// task spawns meanwhile cannot inherit it and keep it open.
bool cloexecPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Resets the variable to -1, so closing it again does nothing. spawn leans on this to close its
// pipe arrays whether or not a pipe was ever made.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.type = S_ISREG(st.st_mode)   ? FileInfo::Type::Regular
            : S_ISDIR(st.st_mode) ? FileInfo::Type::Directory
            : S_ISLNK(st.st_mode) ? FileInfo::Type::Link
                                  : FileInfo::Type::Other;
  fi.size = static_cast<std::uint64_t>(st.st_size);
  fi.device = static_cast<std::uint64_t>(st.st_dev);
  fi.inode = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
  fi.mtimeNs =
      static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  fi.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  // The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine access bits, and
  // drops the file type.
  fi.mode = static_cast<unsigned>(st.st_mode & 07777);
  fi.ownedByUs = st.st_uid == ::geteuid();
  fi.owner = static_cast<std::int64_t>(st.st_uid);
  return fi;
}

// While a foreground program runs, the keys the terminal sends to it too
// would otherwise end us before we clean up.
class InterruptsIgnored {
 public:
  explicit InterruptsIgnored(bool on) : on_(on) {
    if (!on_) return;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &oldInt_);
    ::sigaction(SIGQUIT, &ign, &oldQuit_);
  }
  ~InterruptsIgnored() {
    // When switched off, nothing was saved: the zeroed old actions would replace the process's own
    // handlers if they were put back.
    if (!on_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  // A copy would restore the saved handlers a second time, at the wrong moment.
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  bool on_;
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

// One generator per thread, seeded once, so no lock is needed. The names only have to avoid
// clashes; the exclusive open in writeFileAtomic catches one that does occur.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// One captured stream of a running child.
struct Capture {
  // -1 when the stream is not captured or has ended; the loops in spawn skip such entries.
  int fd = -1;
  std::string* into = nullptr;
  std::size_t cap = 0;

  // Reads what is there; false once the stream ended.
  bool readSome() {
    char buf[8192];
    ssize_t got = ::read(fd, buf, sizeof buf);
    // An interrupted or not yet ready read is no end of the stream: report it as still open and
    // let the caller poll again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
      closeFd(fd);
      return false;
    }
    // Bytes past the cap are read and thrown away, so the child never blocks on a full pipe. With
    // a cap of 10000 and 8192 bytes held, a read of 8192 keeps 1808, and later reads keep 0.
    std::size_t keep = into->size() < cap ? std::min(cap - into->size(), std::size_t(got)) : 0;
    into->append(buf, keep);
    return true;
  }
};

class PosixOs final : public RealClockOs {
 public:
  SpawnResult spawn(const SpawnSpec& launch) override;

  std::optional<std::string> findProgram(const std::string& program) override {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos)
      return isExecutableFile(program) ? std::optional(program) : std::nullopt;
    // The fallback applies only when PATH is unset; a PATH set to nothing yields no folder to
    // search.
    std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t pos = 0;
    while (pos <= path.size()) {
      std::size_t colon = path.find(':', pos);
      std::string dir =
          path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // Empty and relative entries name the working directory: never run from there.
      if (!dir.empty() && dir.front() == '/') {
        std::string cand = dir + "/" + program;
        if (isExecutableFile(cand)) return cand;
      }
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    return std::nullopt;
  }

  bool processAlive(long pid) override {
    // kill(0/negative) would ask about process groups and answer for someone else.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // it exists but belongs to another user
  }

  void killProcess(long pid) override {
    // 0 and negative IDs address process groups (-1: every process we may signal).
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

#if defined(__linux__)
  // Ties the ID to the port in three steps: the process's owner, the name of its executable, then
  // a socket among its descriptors whose inode is in the kernel's table of listeners on that port.
  // A step that cannot be read counts as no.
  bool isOwnAgentProcess(long pid, int port) override {
    if (pid <= 0 || port <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat pst {};
    if (::stat(proc.c_str(), &pst) != 0 || pst.st_uid != ::geteuid()) return false;
    // The executable's name, also when an upgrade replaced the file since.
    char exe[4096];
    // readlink adds no terminating zero, so the text is taken by its returned length.
    ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    std::string_view path(exe, static_cast<size_t>(n));
    // Linux appends this ten-character mark to the link text once the file is unlinked.
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    std::string_view base = path.substr(path.find_last_of('/') + 1);
    if (!base.starts_with("kestrune")) return false;
    // The listening socket this user owns on that port, held by that process.
    std::vector<std::uint64_t> inodes;
    // A listener stands in one of the two tables depending on its address family, so both are
    // read; one that cannot be read is skipped.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto text = readFile(table, 16u << 20);
      if (!text) continue;
      auto found = listeningSocketInodes(*text, port, static_cast<std::int64_t>(::geteuid()));
      inodes.insert(inodes.end(), found.begin(), found.end());
    }
    if (inodes.empty()) return false;
    DIR* d = ::opendir((proc + "/fd").c_str());
    if (!d) return false;
    bool holds = false;
    while (struct dirent* e = ::readdir(d)) {
      struct stat fst {};
      std::string fd = proc + "/fd/" + e->d_name;
      // stat follows the descriptor's link to the socket itself, so st_ino is the same number as
      // the table's inode column.
      if (e->d_name[0] == '.' || ::stat(fd.c_str(), &fst) != 0 || !S_ISSOCK(fst.st_mode)) continue;
      if (std::find(inodes.begin(), inodes.end(), static_cast<std::uint64_t>(fst.st_ino)) !=
          inodes.end()) {
        holds = true;
        break;
      }
    }
    ::closedir(d);
    return holds;
  }
#endif

  long currentPid() override { return ::getpid(); }
  long parentPid() override { return ::getppid(); }
  bool isAdmin() override { return ::geteuid() == 0; }

  std::optional<std::string> env(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::string homeDir() override { return env("HOME").value_or(""); }

  std::string tempDir() override {
    std::string t = env("TMPDIR").value_or("");
    return t.empty() ? "/tmp" : t;
  }

  std::string selfExe() override { return posix::selfExecutable(); }

  Result<std::string> hostName() override {
    char buf[257] = {0};  // host names are at most 255 bytes (64 on Linux)
    // One byte less than the buffer is offered, so the last zero stays and the text is terminated
    // even if the name was cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return fail(errnoText(errno));
    return std::string(buf);
  }

  int processorCount() override {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<int>(n);
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  Result<std::string> randomBytes(std::size_t n) override {
    std::string out(n, '\0');
    // getentropy hands out at most 256 bytes a call.
    for (std::size_t off = 0; off < n; off += 256) {
      // For n = 600 the requests are 256, 256 and 88 bytes.
      std::size_t want = std::min<std::size_t>(256, n - off);
      if (::getentropy(out.data() + off, want) != 0)
        return fail(fmt::format("getentropy: {}", errnoText(errno)));
    }
    return out;
  }

  Result<std::string> readFile(const std::string& path, std::size_t max) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    std::string out;
    // Reaching max counts as success, so a longer file comes back cut without an error.
    if (!posix::readUpTo(fd, max, out)) {
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    ::close(fd);
    return out;
  }

  // The order carries the guarantee: write the temporary file, flush it, close it, rename it over
  // the target, flush the folder. A failure before the rename is done removes the temporary file
  // and leaves the old content of path untouched.
  Status writeFileAtomic(const std::string& path, const std::string& content,
                         unsigned mode) override {
    fs::path target(path);
    fs::path folder = target.parent_path();
    removeStaleTempFiles(*this, folder.empty() ? "." : folder.string());
    std::string tmp;
    int fd = -1;
    // Only a name that already exists leads to another try with a new suffix, up to 16 times; any
    // other error ends the call at once.
    for (int i = 0; i < 16 && fd < 0; ++i) {
      // The writer's process ID in the name tells a stale file (its writer
      // is gone) from one being written right now.
      tmp = (folder /
             fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), randomSuffix()))
                .string();
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) return fail(pathError("open", tmp, errno));
    }
    if (fd < 0) return fail(pathError("open", tmp, EEXIST));
    ::fchmod(fd, mode);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO stands in for it.
        int e = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(pathError("write", path, e));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Must come before the rename: otherwise a crash could leave the final name pointing at
    // content that never reached the disk.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(pathError("sync", path, e));
    }
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(pathError("close", path, e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(pathError("rename", path, e));
    }
    // Make the rename itself durable.
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    // Success even if the folder could not be opened or flushed, since the new content is already
    // in place under its name.
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(pathError("rename", from, errno));
    return {};
  }

  Status remove(const std::string& path) override {
    if (::remove(path.c_str()) != 0 && errno != ENOENT)
      return fail(pathError("remove", path, errno));
    return {};
  }

  Status removeAll(const std::string& path) override {
    std::error_code ec;
    // A missing path sets no error here. A link is removed itself, not what it points to.
    fs::remove_all(path, ec);
    if (ec) return fail(fmt::format("remove {}: {}", path, ec.message()));
    return {};
  }

  Status makeDirs(const std::string& path, unsigned mode) override {
    // Each level is created with `mode` from the moment it exists, never briefly open.
    fs::path p;
    for (const auto& part : fs::path(path)) {
      p /= part;
      if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
        return fail(pathError("mkdir", p.string(), errno));
    }
    struct stat st {};
    // mkdir also says EEXIST for a plain file, so the end result is checked. stat follows links,
    // so a link to a folder is accepted.
    if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    if (!S_ISDIR(st.st_mode)) return fail(pathError("mkdir", path, ENOTDIR));
    return {};
  }

  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override {
    std::string pattern = (fs::path(parent) / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so pattern holds
    // the real path afterwards.
    if (!::mkdtemp(pattern.data())) return fail(pathError("mkdtemp", pattern, errno));
    return pattern;
  }

  std::optional<FileInfo> fileInfo(const std::string& path) override {
    struct stat st {};
    // lstat describes a link itself. Any failure gives nullopt, so a path that cannot be reached
    // looks the same as a missing one.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return infoOf(st);
  }

  Result<std::vector<std::string>> listDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(pathError("opendir", path, errno));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
  }

  std::optional<FsStat> diskSpace(const std::string& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // statvfs has no st_dev, so the device comes from stat; it is then comparable with
    // FileInfo::device.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes available.
    return FsStat{static_cast<std::uint64_t>(vfs.f_bavail),
                  static_cast<std::uint64_t>(vfs.f_frsize), static_cast<std::uint64_t>(st.st_dev)};
  }

  Result<NativeHandle> openAppend(const std::string& path, unsigned mode) override {
    // With O_APPEND the kernel moves to the end of the file before each write, so several open
    // handles do not overwrite one another's text.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    return static_cast<NativeHandle>(fd);
  }

  void closeHandle(NativeHandle h) override {
    if (h >= 0) ::close(static_cast<int>(h));
  }

  std::int64_t userId() override { return static_cast<std::int64_t>(::geteuid()); }

  Result<FileRead> readFileNoFollow(const std::string& path, std::size_t max) override {
    // Non-blocking: opening a planted pipe must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(pathError("open", path, errno));
    FileRead r;
    struct stat st {};
    // Asks the open descriptor, not the path, so the identity and the content belong to the same
    // file even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(pathError("stat", path, e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(pathError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    r.info = infoOf(st);
    bool ok = posix::readUpTo(fd, max, r.content);
    // Saved before close can change it; it has a meaning only when the read failed.
    int e = errno;
    ::close(fd);
    if (!ok) return fail(pathError("read", path, e));
    return r;
  }

  Result<NativeHandle> createExclusive(const std::string& path, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    // The umask may have taken bits away; the caller asked for these.
    if (::fchmod(fd, mode) != 0) {
      // The file was created by this call, so it is removed again and a retry does not trip over
      // it.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(pathError("chmod", path, e));
    }
    return static_cast<NativeHandle>(fd);
  }

  Result<NativeHandle> openTruncate(const std::string& path, unsigned mode) override {
    // mode counts only when the file is created, and the umask still applies to it; an existing
    // file keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    return static_cast<NativeHandle>(fd);
  }

  Result<NativeHandle> openRead(const std::string& path) override {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer; the check below then
    // refuses anything but a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      return fail(pathError("open", path, e));
    }
    return static_cast<NativeHandle>(fd);
  }

  Result<std::string> readSome(NativeHandle h, std::size_t max) override {
    // One call returns at most 1 MiB (1 << 20 = 1048576 bytes), whatever max says. A result
    // shorter than max is therefore not the end; callers read on until an empty one.
    std::string out(std::min<std::size_t>(max, 1u << 20), '\0');
    while (true) {
      ssize_t n = ::read(static_cast<int>(h), out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("read: {}", errnoText(errno)));
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }

  Result<std::string> readAt(NativeHandle h, std::uint64_t offset, std::size_t max) override {
    std::string out(std::min<std::size_t>(max, 1u << 20), '\0');
    while (true) {
      // pread neither uses nor moves the handle's position, so it can be mixed with readSome on
      // the same handle.
      ssize_t n = ::pread(static_cast<int>(h), out.data(), out.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("read: {}", errnoText(errno)));
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }

  Status writeAll(NativeHandle h, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(static_cast<int>(h), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("write: {}", errnoText(n < 0 ? errno : EIO)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status writeAt(NativeHandle h, std::uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n =
          ::pwrite(static_cast<int>(h), data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("write: {}", errnoText(n < 0 ? errno : EIO)));
      data.remove_prefix(static_cast<std::size_t>(n));
      // After a short write the offset advances with the data: 100 bytes at 500 with 60 taken
      // continue with 40 bytes at 560.
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Status resizeHandle(NativeHandle h, std::uint64_t size) override {
    if (::ftruncate(static_cast<int>(h), static_cast<off_t>(size)) != 0)
      return fail(fmt::format("resize: {}", errnoText(errno)));
    return {};
  }

  Status syncHandle(NativeHandle h) override {
    if (::fsync(static_cast<int>(h)) != 0) return fail(fmt::format("sync: {}", errnoText(errno)));
    return {};
  }

  std::optional<FileInfo> handleInfo(NativeHandle h) override {
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0) return std::nullopt;
    return infoOf(st);
  }

  // ---- run locks ----

  // flock, not fcntl: its lock belongs to the open file description, which a
  // child inherits as a standard stream, so it outlives a killed starter.
  Result<std::optional<NativeHandle>> tryLockFile(const std::string& path, unsigned mode) override {
    // No O_TRUNC here: it would empty the file before the lock is known to be ours, while another
    // holder's output may be in it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(pathError("open", path, errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Emptied for its new holder, who may let a child write into it.
      if (::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return fail(pathError("ftruncate", path, err));
      }
      // The open descriptor is the lock, so it is handed out and not closed here.
      return std::optional<NativeHandle>(fd);
    }
    int err = errno;
    ::close(fd);
    // Someone else holds the lock: an empty optional, which is a successful answer and not an
    // error.
    if (err == EWOULDBLOCK) return std::optional<NativeHandle>();
    return fail(pathError("flock", path, err));
  }

  Result<bool> lockTaken(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return false;
      return fail(pathError("open", path, errno));
    }
    int rc;
    // A shared lock conflicts with the exclusive one of tryLockFile but not with another caller
    // asking at the same time.
    do rc = ::flock(fd, LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);  // lets go of the shared lock at once
    if (rc == 0) return false;
    if (err == EWOULDBLOCK) return true;
    return fail(pathError("flock", path, err));
  }

  SocketReply exchangeLocal(const std::string& path, const std::string& request,
                            std::chrono::milliseconds timeout, std::size_t max,
                            const std::function<bool(std::string_view)>& complete) override {
    return posix::exchangeLocal(path, request, timeout, max, complete);
  }

  Result<std::pair<NativeHandle, NativeHandle>> channelPair() override {
    return posix::channelPair();
  }
  Result<std::optional<std::string>> channelRead(NativeHandle end, std::size_t max,
                                                 std::chrono::milliseconds wait) override {
    return posix::channelRead(end, max, wait);
  }
  Status channelSend(NativeHandle end, std::string_view data,
                     std::chrono::milliseconds limit) override {
    return posix::channelSend(end, data, limit);
  }
  void channelShutdown(NativeHandle end) override { posix::channelShutdown(end); }
};

// Runs in four stages: set up the pipes and the child's streams, start it, loop over output, exit
// and time limit, then drain, reap and report. Failures before the start leave started false and
// give the reason in startError.
SpawnResult PosixOs::spawn(const SpawnSpec& launch) {
  SpawnResult r;
  auto prog = programToSpawn(*this, launch, r, "$PATH");
  if (!prog) return r;

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  bool capOut = launch.out.kind == Stream::Kind::Capture;
  bool capErr = launch.err.kind == Stream::Kind::Capture;
  if ((capOut && !cloexecPipe(outPipe)) || (capErr && !cloexecPipe(errPipe))) {
    r.startError = fmt::format("pipe: {}", errnoText(errno));
    // The first pipe may have been made before the second failed, so both arrays are closed; ends
    // still at -1 are skipped.
    for (int* p : {outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Queues what the child does to its descriptor target before the program starts. The pipe ends
  // are close-on-exec, but the copy dup2 makes on 0, 1 or 2 is not, so only that copy survives
  // into the program.
  auto place = [&](const Stream& s, int target, int pipeWrite) {
    switch (s.kind) {
      case Stream::Kind::Inherit:
        break;
      case Stream::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Kind::Capture:
        if (target == 0)
          posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        else
          posix_spawn_file_actions_adddup2(&fa, pipeWrite, target);
        break;
      case Stream::Kind::Handle:
        // A Handle stream carrying kNoHandle queues nothing, so it acts like Inherit.
        if (s.handle >= 0)
          posix_spawn_file_actions_adddup2(&fa, static_cast<int>(s.handle), target);
        break;
      case Stream::Kind::ToOut:
        // Copies descriptor 1 as it stands at that point. The actions run in the order they were
        // added, so standard output has to be placed before standard error.
        if (target == 2) posix_spawn_file_actions_adddup2(&fa, 1, 2);
        break;
    }
  };
  place(launch.in, 0, -1);
  place(launch.out, 1, outPipe[1]);
  place(launch.err, 2, errPipe[1]);
  // Nothing but the three standard streams reaches the child: not the agent's
  // listening socket or a front end's live connection, not a descriptor
  // another thread opened without close-on-exec a moment ago.
#if defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec. Without this reset a foreground program would
  // inherit the ignoring that InterruptsIgnored sets up below.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // The same on macOS: every descriptor not named here is closed.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&fa, fd);
#endif
  if (launch.ownGroup) {
    // Group 0 means a new group whose ID is the child's own process ID; this is what lets
    // kill(-pid) reach the child and its descendants in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // posix_spawn wants non-const pointers. They point into launch.argv, which outlives the call, so
  // nothing is copied.
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Set before the start, so no key press falls in between, and in force until this function
  // returns, after the child has been reaped.
  InterruptsIgnored keys(launch.foreground);
  pid_t pid = -1;
  // The error number is the return value; errno is not used for it.
  int rc = ::posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent has to give up its write ends: while it held one, reading the pipe would never
  // report the end of the stream.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    r.startError = fmt::format("fork/exec {}: {}", *prog, errnoText(rc));
    return r;
  }
  r.started = true;

  Capture caps[2] = {{outPipe[0], &r.out, launch.out.cap}, {errPipe[0], &r.err, launch.err.cap}};
  using clock = std::chrono::steady_clock;
  // Without a limit the deadline is the clock's largest value, which the loop never reaches.
  auto deadline =
      launch.timeout.count() > 0 ? clock::now() + launch.timeout : clock::time_point::max();
  auto killChild = [&] {
    if (launch.ownGroup) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  int ws = 0;
  bool exited = false;
  // One loop collects the captured streams and notices the end.
  while (true) {
    pollfd pfds[2];
    int n = 0;
    for (auto& c : caps)
      if (c.fd >= 0) pfds[n++] = pollfd{c.fd, POLLIN, 0};
    bool anyOpen = n > 0;
    // After the exit, output still held open by others keeps the loop going only when
    // waitForOutputEnd asks for it.
    if (exited && (!anyOpen || !launch.waitForOutputEnd)) break;

    auto now = clock::now();
    if (now >= deadline) {
      // Once the child is reaped its ID must not be signalled as a process any more, so only the
      // group is.
      if (!exited)
        killChild();
      else if (launch.ownGroup)
        ::kill(-pid, SIGKILL);  // a left-behind child holds the output
      r.timedOut = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Exit is no poll event, so waits are cut to 50 ms to look at waitpid in between. With 500 ms
    // left it waits 50, with 20 left 20; a remainder below one millisecond rounds to 0 and is
    // raised to 1 to avoid spinning.
    int wait = static_cast<int>(std::min<long long>(50, left));
    if (anyOpen) {
      int got = ::poll(pfds, static_cast<nfds_t>(n), std::max(wait, 1));
      if (got > 0)
        for (int i = 0; i < n; ++i)
          if (pfds[i].revents)
            for (auto& c : caps)
              if (c.fd == pfds[i].fd) c.readSome();
    } else {
      ::usleep(static_cast<useconds_t>(std::max(wait, 1)) * 1000);
    }
    if (!exited) {
      // WNOHANG returns 0 while the child still runs, so the loop goes on to collect output.
      pid_t w = ::waitpid(pid, &ws, WNOHANG);
      if (w == pid)
        exited = true;
      else if (w < 0 && errno != EINTR) {
        r.startError = pathError("wait", *prog, errno);
        break;
      }
    }
  }
  // Whatever is already buffered, without waiting for late writers.
  for (auto& c : caps) {
    // Polling with a timeout of 0 before each read means a read happens only when there is data or
    // the end, so a silent writer cannot hold this up.
    while (c.fd >= 0) {
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !c.readSome()) break;
    }
    closeFd(c.fd);
  }
  // The loop was left before the child was reaped, as after a kill at the time limit; this wait
  // collects it so that no zombie remains.
  if (!exited) {
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  }
  // A run ended by the limit reports only timedOut: exitCode stays -1 and signaled false, although
  // a signal killed the child. Output captured so far is kept.
  if (r.timedOut) return r;
  if (WIFEXITED(ws)) {
    r.exitCode = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signaled = true;
    r.signalName = signalText(WTERMSIG(ws));
  }
  return r;
}

}  // namespace

std::unique_ptr<Os> platformOs() { return std::make_unique<PosixOs>(); }

namespace posix {

// Appends to out and counts max from its length on entry, so text already there does not use up
// the limit. With max = 10000 the reads ask for 8192 and then, if that was filled, 1808. On
// failure errno is that of read, and what came before stays in out.
bool readUpTo(int fd, std::size_t max, std::string& out) {
  char buf[8192];
  const std::size_t start = out.size();
  while (out.size() - start < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - (out.size() - start)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace posix

}  // namespace kestrune
