// The unprivileged reader of the node container's state: the installer's
// marker (a real file, for its owner and modes) and the cgroup entries of
// /proc, here a made-up process table in the fake environment.
#include "machine/node_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// 64 lower-case hex digits. The malformed rows below are cut from this value, so its length and
// case matter.
const std::string kID = "c0ffee0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string kOther = "0ddba11000000000000000000000000000000000000000000000000000000000";

class NodeMarker : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeOs os;
  std::string root = home.path() + "/host";
  // Members initialise in declaration order, so home and root must stay above paths. The marker is
  // a real file under the temporary home, while /proc is served from the fake's table; the
  // expected owner is the user running the test, who also creates the marker.
  NodeMarkerPaths paths{root + "/var/lib/kestrune/node.container", "/proc", ::geteuid()};

  void SetUp() override {
    fs::create_directories(root + "/var/lib/kestrune");
    ::chmod((root + "/var/lib/kestrune").c_str(), 0755);
    // Process 1 must have a readable cgroup: without it the reader gives no answer, as the
    // hidden-processes test shows.
    process(1, "0::/init.scope\n");
    process(7, "0::/user.slice/user-1000.slice/session-2.scope\n");
    // This entry names kID on purpose. If the scan took non-numeric entries, the cases expecting
    // "exited" would read "running".
    os.file("/proc/self/cgroup", "0::/system.slice/docker-" + kID + ".scope\n");  // not a number
  }

  // The mode is set by chmod after the stream has closed, because the mode at creation depends on
  // the umask.
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  void marker(const std::string& text, mode_t mode = 0644) { write(paths.marker, text, mode); }
  std::string cgroupOf(int pid) { return "/proc/" + std::to_string(pid) + "/cgroup"; }
  void process(int pid, const std::string& cgroup) { os.file(cgroupOf(pid), cgroup); }
  std::string state() { return nodeStateFromMarker(os, paths); }
};

// The id must stand as a whole name in the path field: one more digit after it, or the id in the
// controllers field, is no match.
TEST_F(NodeMarker, RunningWhenAProcessCgroupNamesTheContainerUnderEachDriverAndVersion) {
  struct Case {
    const char* name;
    std::string cgroup;
    const char* want;
  } cases[] = {
      {"v2 systemd", "0::/system.slice/docker-" + kID + ".scope\n", "running"},
      {"v2 nested", "0::/system.slice/docker-" + kID + ".scope/init\n", "running"},
      {"v2 cgroupfs", "0::/docker/" + kID + "\n", "running"},
      {"v1", "12:pids:/docker/" + kID + "\n11:memory:/docker/" + kID + "\n1:name=systemd:/\n",
       "running"},
      {"another container", "0::/system.slice/docker-" + kOther + ".scope\n", "exited"},
      {"id inside a longer name", "0::/system.slice/docker-" + kID + "0.scope\n", "exited"},
      {"id in the controllers field", "0:" + kID + ":/\n", "exited"},
      {"no container process", "0::/init.scope\n", "exited"},
  };
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process(++pid, c.cgroup);
    marker(kID + "\n");
    EXPECT_EQ(state(), c.want);
    // Each row gets its own pid, from 101 up. Dropping it keeps a "running" row from deciding the
    // rows after it.
    os.dropFile(cgroupOf(pid));
  }
}

TEST_F(NodeMarker, AbsentWithoutMarkerOrItsFolder) {
  // A matching process is present, so "absent" comes from the marker alone.
  process(42, "0::/system.slice/docker-" + kID + ".scope\n");
  EXPECT_EQ(state(), "absent");
  fs::remove_all(root + "/var/lib/kestrune");
  EXPECT_EQ(state(), "absent");
}

TEST_F(NodeMarker, NoAnswerFromAMarkerOthersCouldHaveWrittenOrThatIsMalformed) {
  process(42, "0::/system.slice/docker-" + kID + ".scope\n");
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"group-writable", kID + "\n", 0664},
      {"world-writable", kID + "\n", 0646},
      {"short", kID.substr(1) + "\n", 0644},
      {"upper case", "C0FFEE" + kID.substr(6) + "\n", 0644},
      {"two lines", kID + "\n" + kOther + "\n", 0644},
      {"empty", "", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marker(c.text, c.mode);
    EXPECT_EQ(state(), "");
  }

  // The control: with a good marker the same process table gives "running", so the rows above
  // failed because of the marker.
  marker(kID + "\n");
  ASSERT_EQ(state(), "running");
  NodeMarkerPaths stranger = paths;
  // Expecting a different owner stands in for a chown, which would need root.
  stranger.owner = ::geteuid() + 1;
  EXPECT_EQ(nodeStateFromMarker(os, stranger), "");

  ::chmod((root + "/var/lib/kestrune").c_str(), 0777);
  EXPECT_EQ(state(), "");
  ::chmod((root + "/var/lib/kestrune").c_str(), 0755);

  // The link's target is a valid marker with the right owner and mode, so only the link itself can
  // cause the refusal.
  write(root + "/elsewhere", kID + "\n");
  fs::remove(paths.marker);
  fs::create_symlink(root + "/elsewhere", paths.marker);
  EXPECT_EQ(state(), "");
}

TEST_F(NodeMarker, NoAnswerWhenProcessesAreHiddenOrCannotBeListed) {
  marker(kID + "\n");
  process(42, "0::/system.slice/docker-" + kID + ".scope\n");
  os.failOp("listDir", "opendir /proc: Permission denied");
  EXPECT_EQ(state(), "");
  os.clearFailure("listDir");
  ASSERT_EQ(state(), "running");
  // Process 42 still names the container, but an unreadable process 1 outweighs that match.
  os.dropFile(cgroupOf(1));
  EXPECT_EQ(state(), "");
}

TEST_F(NodeMarker, AProcessWhoseCgroupIsGoneDoesNotEndTheScan) {
  marker(kID + "\n");
  os.file("/proc/10/status", "");  // listed, but ended before its cgroup is read
  process(42, "0::/system.slice/docker-" + kID + ".scope\n");
  EXPECT_EQ(state(), "running");
  // Shows that pid 10 was really tried, and not merely left unvisited after a match on 42.
  EXPECT_FALSE(os.callsOf("readFile /proc/10/cgroup").empty());
}

// Runs against the machine's real /proc, with an id that no process there should carry.
TEST(NodeMarkerRealProc, AContainerNoProcessBelongsToReadsExited) {
  testing::TempHome home;
  std::string dir = home.path() + "/marker";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir + "/node.container") << kOther << "\n";
  ::chmod((dir + "/node.container").c_str(), 0644);
  auto real = platformOs();
  EXPECT_EQ(nodeStateFromMarker(*real, {dir + "/node.container", "/proc", ::geteuid()}), "exited");
}

}  // namespace
}  // namespace kestrune
