// The tray, notification, start-at-login and settings logic of the window,
// without a desktop: which events give which notice (and only once), the
// tray's lines, the autostart entry and the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "os/os.h"
#include "support/temp_home.h"
#include "window/shell/autostart.h"
#include "window/shell/desktop.h"
#include "window/shell/desktop_settings.h"
#include "window/shell/notices.h"

namespace kestrune {
// Readable failures.
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{" << n.summary << " | " << n.body << "}";
}
}  // namespace kestrune

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Every heartbeat age and clock reading is counted from this fixed second, so no result depends on
// when the tests run.
constexpr int64_t kNow = 1'800'000'000;

// heartbeatAgo is an age in seconds counted back from kNow: 240 gives a LastHeartbeat of
// 1'799'999'760. A negative age stands for no heartbeat at all and leaves 0 instead of a time in
// the future.
Node node(const std::string& id, int64_t heartbeatAgo, const std::string& state = "online") {
  Node n;
  n.NodeID = id;
  n.Name = "机器-" + id;
  n.State = state;
  n.LastHeartbeat = heartbeatAgo < 0 ? 0 : kNow - heartbeatAgo;
  return n;
}

// One step of a tracker's life: what it is shown, what it must say.
struct Step {
  const char* what;
  Observation seen;
  // The whole list is compared, in order, so {} asserts silence and an extra notice fails the step
  // just as a missing one does.
  std::vector<Notice> said;
};

// The list counts as fetched at the same moment as the clock reading, so it is fresh. Heartbeats
// made by node() stay tied to kNow, so a later now makes them older.
Observation signedIn(std::vector<Node> nodes, int64_t now = kNow) {
  Observation o;
  o.signedIn = true;
  o.nowUnix = now;
  o.nodes = std::move(nodes);
  o.nodesAtUnix = now;
  return o;
}

// Takes its own copy of the observation, which lets one base serve many steps without carrying a
// run from one to the next.
Observation withRun(Observation o, RunView r) {
  o.run = std::move(r);
  return o;
}

// One tracker lives through all the steps of a story, so what a step expects depends on those
// before it: reordering or removing one changes the rest. The first step is the baseline. A
// mismatch does not stop the story; the later steps still run.
void play(const char* story, const std::vector<Step>& steps) {
  NoticeTracker t;
  for (const Step& s : steps) {
    EXPECT_EQ(t.observe(s.seen), s.said) << story << ": " << s.what;
  }
}

// The limit is 90 + 300 = 390 s of silence. 240 s is past the first part only and says nothing;
// exactly 390 s already counts, and the text gives whole minutes, 6 for 6.5.
TEST(NoticeTracker, DeviceOfflineForMinutesThenBackIsSaidOnceEach) {
  // 5 min past the 90 s that make a device offline.
  play("offline and back",
       {
           {"baseline: all fresh", signedIn({node("a", 5), node("b", 5)}), {}},
           {"a silent 4 min: not yet", signedIn({node("a", 240), node("b", 5)}), {}},
           {"a silent 6.5 min",
            signedIn({node("a", 390), node("b", 5)}),
            {{"节点离线", "「机器-a」已经 6 分钟没有心跳了。"}}},
           {"still silent: no repeat", signedIn({node("a", 900), node("b", 5)}), {}},
           {"a back",
            signedIn({node("a", 3), node("b", 5)}),
            {{"节点恢复在线", "「机器-a」又上线了。"}}},
           {"still back: no repeat", signedIn({node("a", 3), node("b", 5)}), {}},
       });
  // A device already silent in the first observation is taken as known. Its return is quiet too,
  // because the tracker never saw it go.
  play("already offline at the start is not news, its return is not either",
       {
           {"baseline: a long gone", signedIn({node("a", 3600)}), {}},
           {"a stays gone", signedIn({node("a", 7200)}), {}},
           {"a back", signedIn({node("a", 3)}), {}},
       });
  // An hour without a heartbeat is far beyond the 390 s limit, so only the Stopped flag can keep
  // this device from being reported.
  Node stopped = node("a", 3600);
  stopped.Stopped = true;
  play("a stopped device is not offline",
       {{"baseline", signedIn({node("a", 5)}), {}}, {"stopped", signedIn({stopped}), {}}});
}

// Heartbeats stay 5 s old for the failing device, so only its state can cause a notice. Leaving a
// failed state is silent, but it arms the next notice.
TEST(NoticeTracker, FailedStatesAreSaidOnEntryAndAgainAfterRecovery) {
  Node failed = node("a", 5, "failed");
  // StateDetail needs a value before Error can be set through it. The error text then follows 启动失败
  // after a colon; without a detail, as for device b below, the sentence simply ends there.
  failed.StateDetail = NodeDetail{};
  failed.StateDetail->Error = "显存不够";
  play("failed, recovered, failed again",
       {
           {"baseline", signedIn({node("a", 5)}), {}},
           {"enters failed",
            signedIn({failed}),
            {{"节点出故障了", "「机器-a」启动失败：显存不够。可以在「我的设备」里重试。"}}},
           {"stays failed", signedIn({failed}), {}},
           {"retried, online", signedIn({node("a", 5)}), {}},
           {"disk full",
            signedIn({node("a", 5, "disk_full")}),
            {{"节点出故障了", "「机器-a」磁盘空间不足。可以在「我的设备」里重试。"}}},
       });
  play("failed at the start is not news",
       {{"baseline", signedIn({node("a", 5, "update_failed")}), {}},
        {"same", signedIn({node("a", 5, "update_failed")}), {}}});
  // Device b was not in the baseline, so its failure is news, unlike one that was there from the
  // start. Its missing heartbeat adds no offline notice of its own.
  play("a device that joins failed is",
       {{"baseline", signedIn({node("a", 5)}), {}},
        {"b joins failed",
         signedIn({node("a", 5), node("b", -1, "failed")}),
         {{"节点出故障了", "「机器-b」启动失败。可以在「我的设备」里重试。"}}}});
}

TEST(NoticeTracker, RunEndsAreSaidOncePerRunWithOutcomeAndReason) {
  // The values are positional. As used here they are the run's number, the flags for running,
  // ended, succeeded, uninstall and canceled, and then the texts, first the reason of a failure,
  // next the reason models cannot run. Swapping two bools in RunView would still compile and
  // quietly change every case.
  RunView running{1, true, false, false, false, false, "", "", ""};
  RunView failed{1, false, true, false, false, false, "Docker 没装上", "", ""};
  RunView ok2{2, false, true, true, false, false, "", "", ""};
  RunView envOnly3{3, false, true, true, false, false, "", "显存只有 4 GiB", ""};
  RunView uninstall4{4, false, true, true, true, false, "", "", ""};
  RunView uninstallFail5{5, false, true, false, true, false, "", "", ""};
  RunView canceled6{6, false, true, false, false, true, "已取消授权", "", ""};
  Observation base = signedIn({});
  // A finished run is told apart by its number: run 1 seen twice gives one notice, while run 2
  // gives one although it was never seen running. A canceled run stays silent even though it
  // carries a reason, and a failure with an empty reason gets a stock sentence.
  play("a run watched to its end, then more runs",
       {
           {"idle", base, {}},
           {"running", withRun(base, running), {}},
           {"failed", withRun(base, failed), {{"节点安装没有完成", "Docker 没装上"}}},
           {"seen again: no repeat", withRun(base, failed), {}},
           {"a quick run that ended between two looks",
            withRun(base, ok2),
            {{"节点安装完成", "本机已经接入，节点正在启动。"}}},
           {"environment only",
            withRun(base, envOnly3),
            {{"节点环境已就绪", "但跑不了模型：显存只有 4 GiB"}}},
           {"uninstalled",
            withRun(base, uninstall4),
            {{"节点已卸载", "本机节点已卸载，模型权重卷保留着。"}}},
           {"uninstall failed without a reason",
            withRun(base, uninstallFail5),
            {{"节点卸载没有完成", "卸载没有完成，但没有拿到具体原因"}}},
           {"the user dismissed the dialog", withRun(base, canceled6), {}},
       });
  play("an outcome already there at start is not news",
       {{"start", withRun(base, failed), {}}, {"again", withRun(base, failed), {}}});
}

// Being signed out and being turned off are different: signing out drops the device baseline,
// while turning off only mutes the notices and the tracker goes on following the devices.
TEST(NoticeTracker, NothingWhileSignedOutOrTurnedOffAndNoReplayAfter) {
  RunView failed{1, false, true, false, false, false, "坏了", "", ""};
  Observation out;  // signed out
  Observation off = signedIn({node("a", 5)});
  off.enabled = false;
  Observation offGone = signedIn({node("a", 900)});
  offGone.enabled = false;
  // Run 1 ends while signed out and is marked as seen, so signing in does not bring it up again.
  // The device, silent for 900 s, belongs to the first signed-in look and is baseline.
  play("signed out, a run ends; signed in later",
       {{"signed out", out, {}},
        {"run ends signed out", withRun(out, failed), {}},
        {"signed in", withRun(signedIn({node("a", 900)}), failed), {}}});
  // The drop is recorded while notices are off, so turning them on does not replay it. The return
  // is still news, though the user was never told of the drop.
  play("turned off, a device drops; turned on",
       {{"baseline", off, {}},
        {"gone while off", offGone, {}},
        {"turned on, still gone", signedIn({node("a", 1000)}), {}},
        {"back", signedIn({node("a", 3)}), {{"节点恢复在线", "「机器-a」又上线了。"}}}});
  // The same id goes from 5 s to 3600 s of silence across the sign-out. Had the old baseline
  // survived, the last step would report the device as offline.
  play("after sign-out the next account starts from its own baseline",
       {{"baseline", signedIn({node("a", 5)}), {}},
        {"signed out", out, {}},
        {"signed in, a long gone", signedIn({node("a", 3600)}), {}}});
}

TEST(NoticeTracker, AStaleListCallsNoDeviceOffline) {
  // This computer lost its network: the list stops updating while the
  // clock goes on, and every heartbeat in it grows old.
  Observation stale = signedIn({node("a", 5)}, kNow + 3600);
  // By the clock the heartbeat is 3605 s old, but it was 5 s old when the list was fetched. Moving
  // the fetch time back is what marks the list as stale; signedIn() had set it to the later clock.
  stale.nodesAtUnix = kNow;
  play("stale list",
       {{"baseline", signedIn({node("a", 5)}), {}}, {"an hour on, no fetch", stale, {}}});
}

TEST(TrayView, StateLinesDotAndCounts) {
  // TrayInput is positional too: signed in, container state, busy, uninstalling, list loaded, the
  // devices, this computer's name and the clock. An empty expected line means the tray leaves that
  // line out.
  struct Case {
    const char* what;
    TrayInput in;
    ui::TrayDot dot;
    std::string state, heartbeat, online;
  };
  // At 200 s this device is past the 90 s limit, so of the three only b counts as online, hence 1
  // / 3. The same 200 s reads as 3 whole minutes in the heartbeat line, which finds the device by
  // the name gpu-box.
  Node mine = node("m", 200);
  mine.Name = "gpu-box";
  std::vector<Node> nodes{mine, node("b", 5), node("c", 4000)};
  Case cases[] = {
      {"running, signed in",
       {true, "running", false, false, true, nodes, "gpu-box", kNow},
       ui::TrayDot::Running,
       "本机节点：运行中",
       "最后心跳：3 分钟前",
       "账号设备：在线 1 / 共 3 台"},
      {"installing",
       {true, "absent", true, false, true, nodes, "other", kNow},
       ui::TrayDot::Busy,
       "本机节点：正在安装…",
       "",
       "账号设备：在线 1 / 共 3 台"},
      {"uninstalling",
       {false, "running", true, true, false, {}, "gpu-box", kNow},
       ui::TrayDot::Busy,
       "本机节点：正在卸载…",
       "",
       ""},
      {"exited container",
       {false, "exited", false, false, false, {}, "", kNow},
       ui::TrayDot::Failed,
       "本机节点：已停止（exited）",
       "",
       ""},
      {"absent",
       {false, "absent", false, false, false, {}, "", kNow},
       ui::TrayDot::Absent,
       "本机节点：未安装",
       "",
       ""},
      {"no docker, list not loaded yet",
       {true, "no-docker", false, false, false, nodes, "", kNow},
       ui::TrayDot::Absent,
       "本机节点：未安装（没有 Docker）",
       "",
       ""},
  };
  // A job in progress outranks the container state: the uninstalling case still has a running
  // container but shows Busy. In the last case devices are passed with the loaded flag off, and
  // the count stays empty.
  for (const Case& c : cases) {
    ui::TrayView v = trayViewOf(c.in);
    EXPECT_EQ(v.dot, c.dot) << c.what;
    EXPECT_EQ(v.stateLine, c.state) << c.what;
    EXPECT_EQ(v.heartbeatLine, c.heartbeat) << c.what;
    EXPECT_EQ(v.onlineLine, c.online) << c.what;
    EXPECT_NE(v.tooltip.find(c.state), std::string::npos) << c.what;
    // Comparing the two bools checks both directions: the words for not signed in must be there
    // when signed out and absent when signed in.
    EXPECT_EQ(v.tooltip.find("未登录") != std::string::npos, !c.in.signedIn) << c.what;
  }
}

// A file that cannot be read by stat gives 0, which matches no expected mode, so a missing file
// fails the check. The mask drops the file type bits.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Autostart, EntryFollowsTheSettingInTheXdgConfigFolder) {
  TempHome home;
  auto os = platformOs();
  {
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostartPath(*os), home.path() + "/.config/autostart/com.kestrune.Client.desktop");
    ScopedEnv relative("XDG_CONFIG_HOME", "conf");  // not absolute: ignored
    EXPECT_EQ(autostartPath(*os), home.path() + "/.config/autostart/com.kestrune.Client.desktop");
  }
  // Nothing in this test creates the xdg folder, so setAutostart has to make the missing parent
  // folders itself.
  ScopedEnv xdg("XDG_CONFIG_HOME", home.path() + "/xdg");
  std::string path = home.path() + "/xdg/autostart/com.kestrune.Client.desktop";
  ASSERT_EQ(autostartPath(*os), path);
  EXPECT_FALSE(autostartEnabled(*os));

  ASSERT_TRUE(setAutostart(*os, true));
  EXPECT_TRUE(autostartEnabled(*os));
  std::string text = readFile(path);
  // The newlines on both sides pin the whole line, not just a part of it. The path is compared
  // unquoted, which holds as long as the test binary's own path needs no quoting.
  EXPECT_NE(text.find("\nExec=" + os->selfExe() + " --tray\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(modeOf(path), 0644u);

  // Switched off in the desktop's own startup settings.
  home.write("xdg/autostart/com.kestrune.Client.desktop", text + "Hidden=true\n");
  // The file is still there, so the answer has to come from its content and not from its mere
  // presence.
  EXPECT_FALSE(autostartEnabled(*os));

  ASSERT_TRUE(setAutostart(*os, false));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(setAutostart(*os, false)) << "off twice is no error";
}

// Two layers of escaping apply in turn. For back\slash, quoting turns the one backslash into two
// and the string form doubles those to four. A $ forces quotes even without a space, and % is
// doubled because a single one starts a field code in Exec.
TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string arg, exec;
  } cases[] = {
      {"/usr/bin/kestrune", "/usr/bin/kestrune"},
      {"/opt/My Apps/kestrune", R"("/opt/My Apps/kestrune")"},
      // Inside quotes: \" \$ \` \\ ; then the string form doubles each backslash.
      {R"(/x/a"b)", R"("/x/a\\"b")"},
      {"/x/$HOME", R"("/x/\\$HOME")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/100%", "/x/100%%"},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.exec) << c.arg;
  // A newline would end the Exec line early and start another key, so no entry is produced at all;
  // an empty path is refused the same way.
  EXPECT_FALSE(autostartEntry("/x/new\nline").has_value());
  EXPECT_FALSE(autostartEntry("").has_value());
}

TEST(DesktopSettings, DefaultsRoundTripAndUnknownKeysKept) {
  TempHome home;
  auto os = platformOs();
  {
    DesktopSettingsStore store(*os);
    EXPECT_EQ(store.get(), DesktopSettings{});
    EXPECT_FALSE(fs::exists(home.stateDir() + "/desktop.json")) << "nothing written unasked";
  }
  home.write(".kestrune/desktop.json", R"({"notifications": false, "theme": {"dark": true}})");
  DesktopSettingsStore store(*os);
  EXPECT_FALSE(store.get().notifications);
  // A key that is absent and a key the program does not know are both normal, so neither leaves a
  // note in the log.
  EXPECT_EQ(home.read(".kestrune/crash.log"), "");
  ASSERT_TRUE(store.set({true, true}));
  std::string text = home.read(".kestrune/desktop.json");
  // The whole text is compared: the known keys come first, then the unknown theme with its nested
  // value intact, indented by two spaces and closed by a newline.
  EXPECT_EQ(text,
            "{\n  \"notifications\": true,\n  \"tray_hint_shown\": true,\n  \"theme\": {\n"
            "    \"dark\": true\n  }\n}\n");
  EXPECT_EQ(modeOf(home.stateDir() + "/desktop.json"), 0600u);
  // A second store has to read the file, so this shows what reached the disk and not what the
  // first store holds in memory.
  EXPECT_EQ(DesktopSettingsStore(*os).get(), (DesktopSettings{true, true}));
}

// Damage is handled per key where the JSON itself can be read: in the third case the wrongly typed
// notifications falls back to true while tray_hint_shown is still taken. The file counts as bad
// all the same and is set aside on the first change.
TEST(DesktopSettings, BadContentGivesDefaultsANoteAndIsKeptAside) {
  struct Case {
    const char* content;
    DesktopSettings read;
    const char* note;
  } cases[] = {
      {"{not json", {}, "不是有效的 JSON"},
      {"[true]", {}, "不是一个 JSON 对象"},
      {R"({"notifications": "no", "tray_hint_shown": true})", {true, true}, "notifications"},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto os = platformOs();
    home.write(".kestrune/desktop.json", c.content);
    DesktopSettingsStore store(*os);
    EXPECT_EQ(store.get(), c.read) << c.content;
    std::string log = home.read(".kestrune/crash.log");
    EXPECT_NE(log.find("desktop.json"), std::string::npos) << log;
    EXPECT_NE(log.find(c.note), std::string::npos) << log;
    // Reading alone must not alter the file, so the user can still repair it by hand. Only set()
    // moves it to desktop.json.bad before writing a new one.
    EXPECT_EQ(home.read(".kestrune/desktop.json"), c.content) << "untouched until a change";
    DesktopSettings s = store.get();
    s.notifications = false;
    ASSERT_TRUE(store.set(s));
    EXPECT_EQ(home.read(".kestrune/desktop.json.bad"), c.content) << "nothing lost";
    EXPECT_FALSE(DesktopSettingsStore(*os).get().notifications);
    // Once aside, the next change does not move the good file over it.
    ASSERT_TRUE(store.set(DesktopSettings{}));
    EXPECT_EQ(home.read(".kestrune/desktop.json.bad"), c.content);
  }
}

}  // namespace
}  // namespace kestrune::testing
