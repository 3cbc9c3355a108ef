// Machine probes against the fake environment and fixture files, and once
// against this machine.
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "machine/disk_survey.h"
#include "machine/parsers.h"
#include "machine/probes.h"
#include "os/base/error.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeOs;

// An empty file counts as missing too. ADD_FAILURE only records the failure, so the caller goes on
// with empty text.
std::string fixture(const std::string& name) {
  std::string text = testing::readFile(std::string(KESTRUNE_TEST_DATA) + "/probes/" + name);
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}
using namespace std::chrono_literals;

// Built from the same two calls as the expected value needs, so the cases hold on whichever system
// and architecture the test is built for.
std::string fallbackModel() { return std::string(buildOS()) + "/" + buildArch(); }

TEST(DetectCPU, ModelAndOnlineProcessorsFromProcAndSys) {
  struct Case {
    const char* cpuinfo;  // fixture, or "" for an unreadable file
    const char* online;
    std::string model;
    // Ranges in the online list include both ends: "0-3,8-11" is 4 + 4 = 8 processors, and a lone
    // "0" is 1.
    int cores;
  } cases[] = {
      {"cpuinfo_x86.txt", "0-15\n", "13th Gen Intel(R) Core(TM) i9-13900K", 16},
      // ARM without "model name": the board's "Hardware" line, not "Processor : 0".
      {"cpuinfo_arm_hardware.txt", "0-3\n", "BCM2835", 4},
      {"cpuinfo_arm_bare.txt", "0-3,8-11\n", fallbackModel(), 8},
      {"", "0\n", fallbackModel(), 1},
  };
  for (const auto& c : cases) {
    FakeOs f;
    // An empty name leaves the path unregistered, which the fake reports as a failed read and not
    // as an empty file.
    if (*c.cpuinfo) f.file("/proc/cpuinfo", fixture(c.cpuinfo));
    f.file("/sys/devices/system/cpu/online", c.online);
    CPUInfo got = detectCPU(f);
    EXPECT_EQ(got.model, c.model) << c.cpuinfo;
    EXPECT_EQ(got.cores, c.cores) << c.cpuinfo;
  }
}

TEST(DetectCPU, UnreadableOnlineListFallsBackToTheSystemCount) {
  FakeOs f;
  // The file can be read here but not parsed as a list, so the count has to come from f.cpus.
  f.file("/sys/devices/system/cpu/online", "garbage");
  f.cpus = 7;
  EXPECT_EQ(detectCPU(f).cores, 7) << "the Os's own count";
}

TEST(DetectMemGiB, MemTotalInKiBBecomesGiB) {
  FakeOs f;
  f.file("/proc/meminfo", fixture("meminfo.txt"));
  // The kB figure counts units of 1024 bytes: 24680460 * 1024 bytes over 2^30 is about 23.54 GiB.
  EXPECT_DOUBLE_EQ(detectMemGiB(f), 24680460.0 * 1024 / (1024.0 * 1024 * 1024));

  // An empty file, no MemTotal line, a value that is no number and a unit other than kB each give
  // 0, not a wrong size.
  for (const char* bad : {"", "MemFree: 10 kB\n", "MemTotal: lots kB\n", "MemTotal: 10 MB\n"}) {
    FakeOs g;
    g.file("/proc/meminfo", bad);
    EXPECT_EQ(detectMemGiB(g), 0) << bad;
  }
  FakeOs none;
  EXPECT_EQ(detectMemGiB(none), 0);
}

TEST(StatfsFreeGiB, MultipliesAs64BitAndFailsToZero) {
  FakeOs f;
  // 2^33 blocks of 4 KiB: the product overflows 32 bits many times over.
  f.diskStat("/big", FsStat{uint64_t(1) << 33, 4096, 1});
  // 2^33 blocks * 2^12 bytes = 2^45 bytes, and 2^45 / 2^30 = 2^15 = 32768 GiB.
  EXPECT_DOUBLE_EQ(statfsFreeGiB(f, "/big"), 32768.0);
  // One block of 512 MiB is half a GiB, so the division must keep the fraction.
  f.diskStat("/half", FsStat{1, 512 * 1024 * 1024, 2});
  EXPECT_DOUBLE_EQ(statfsFreeGiB(f, "/half"), 0.5);
  EXPECT_EQ(statfsFreeGiB(f, "/missing"), 0);
}

// Free space differs between machines, so only its sign is checked; a path that does not exist
// gives 0 here as it does on the fake.
TEST(StatfsFreeGiB, RealRootFileSystemHasSpace) {
  auto os = platformOs();
  EXPECT_GT(statfsFreeGiB(*os, "/"), 0);
  EXPECT_EQ(statfsFreeGiB(*os, "/no/such/path/anywhere"), 0);
}

// --- GPU ------------------------------------------------------------------

TEST(DetectGPU, NvidiaSMIFirstThenLspci) {
  struct Case {
    const char* name;
    int smiExit;         // -1: nvidia-smi absent
    const char* smiOut;  // fixture or literal
    const char* lspci;   // fixture, "" for lspci absent
    GPUInfo want;
  } cases[] = {
      {"two GPUs: the first",
       0,
       "nvidia_smi_two.csv",
       "lspci_server.txt",
       {"NVIDIA GeForce RTX 4090", true}},
      // A driver that cannot reach its card: nvidia-smi fails, lspci still names the card.
      {"nvidia-smi fails", 9, "", "lspci_server.txt", {"NVIDIA Corporation GA102GL [A10]", true}},
      {"no nvidia-smi, AMD",
       -1,
       "",
       "lspci_desktop_amd.txt",
       {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]", false}},
      {"no display controller", -1, "", "lspci_no_display.txt", {"", false}},
      {"nothing to ask", -1, "", "", {"", false}},
      {"nvidia-smi prints no name", 0, "[N/A], 100, 1, 1\n", "", {"", false}},
  };
  for (const auto& c : cases) {
    FakeOs f;
    // With -1 nothing is registered, so the program cannot start at all. That is a different path
    // from exit 9, where it runs and fails; both must go on to lspci.
    if (c.smiExit >= 0) {
      std::string out = c.smiOut;
      // The ending tells a fixture name from literal output such as "[N/A], 100, 1, 1", which is
      // passed on as it stands.
      if (out.ends_with(".csv")) out = fixture(out);
      f.answer("nvidia-smi", c.smiExit, out);
    }
    if (*c.lspci) f.answer("lspci", 0, fixture(c.lspci));
    GPUInfo got = detectGPUInfo(f);
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.isNV, c.want.isNV) << c.name;
    // localGPU has to agree with the name from detectGPUInfo in each case, the empty one included.
    EXPECT_EQ(localGPU(f), c.want.name) << c.name;
  }
}

TEST(DetectGPU, NvidiaSMIQueryAndItsReadings) {
  FakeOs f;
  f.answer("nvidia-smi", 0, fixture("nvidia_smi_two.csv"));
  NvidiaSMIInfo smi = detectNvidiaSMI(f);
  // This must stop the test on failure, because the checks below index the first spawn. A single
  // run delivers all four readings.
  ASSERT_EQ(f.callsOf("spawn").size(), 1u);
  EXPECT_EQ(f.callsOf("spawn")[0],
            "spawn nvidia-smi --query-gpu=name,memory.total,driver_version,temperature.gpu "
            "--format=csv,noheader,nounits");
  // A limit has to be set, so that a hanging nvidia-smi cannot block the probe; its length is left
  // open.
  EXPECT_GT(f.spawns()[0].timeout.count(), 0);
  // Error text is discarded and so cannot end up among the CSV fields.
  EXPECT_EQ(f.spawns()[0].err.kind, Stream::Kind::Null);
  EXPECT_TRUE(smi.ok);
  EXPECT_EQ(smi.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(smi.memMiB, 24564);
  EXPECT_EQ(smi.driver, "550.54.14");
  EXPECT_EQ(smi.tempC, 41);

  NvidiaSMIInfo na = nvidiaFromCSV(fixture("nvidia_smi_na.csv"));
  EXPECT_TRUE(na.ok);
  EXPECT_EQ(na.memMiB, 81920);
  // A missing temperature is an empty optional, since 0 would read as a real measurement.
  EXPECT_FALSE(na.tempC.has_value());

  // The name alone makes a reading ok. Unusable memory becomes 0, an unusable driver becomes
  // empty, and "55 C" still gives 55 despite its unit.
  NvidiaSMIInfo partial = nvidiaFromCSV("Tesla T4, [Not Supported], [N/A], 55 C\n");
  EXPECT_TRUE(partial.ok);
  EXPECT_EQ(partial.memMiB, 0);
  EXPECT_EQ(partial.driver, "");
  EXPECT_EQ(partial.tempC, 55);

  EXPECT_FALSE(nvidiaFromCSV("").ok);
  FakeOs failing;
  // The output is well formed, but the non-zero exit status outweighs it.
  failing.answer("nvidia-smi", 9, fixture("nvidia_smi_two.csv"));
  EXPECT_FALSE(detectNvidiaSMI(failing).ok);
}

TEST(ChipsetModel, FirstOfSeveralLinesTrimmed) {
  EXPECT_EQ(chipsetModelOf(fixture("system_profiler_two.txt")), "Apple M2 Max");
  // Other lines of the report, such as the vendor, never stand in for a missing chipset line.
  EXPECT_EQ(chipsetModelOf("Graphics/Displays:\n    Vendor: Apple\n"), "");
}

// --- disk survey -------------------------------------------------------------

TEST(DiskSurvey, OnePerFileSystemRootNamedSystemDisk) {
  FakeOs f;
  f.disk("/", 1, 512.6);
  f.disk("/home", 1, 512.6);  // same file system as "/": not listed twice
  f.disk("/data", 2, 1800.2);
  f.disk("/mnt/data", 2, 1800.2);  // same as /data
  f.disk("/var/lib/docker", 3, 40);
  diskSurvey s = surveyDisks(f, diskCandidates());
  // The root comes last under its own label although it was registered first. Free space is
  // rounded to whole GiB in the labels: 512.6 becomes 513 and 1800.2 becomes 1800.
  EXPECT_EQ(s.All, (std::vector<std::string>{"/data 剩 1800G", "/var/lib/docker 剩 40G",
                                             "系统盘 剩 513G"}));
  EXPECT_EQ(s.BestDrv, "/data");
  // Best keeps the unrounded figure, unlike the label.
  EXPECT_NEAR(s.Best, 1800.2, 1e-3);

  auto opts = diskOptionsOf(s);
  ASSERT_TRUE(opts.has_value());
  ASSERT_EQ(opts->size(), 3u);
  // The free space matches the label's rounded 513, not the surveyed 512.6, because a survey
  // carries the other disks only as text.
  EXPECT_EQ((*opts)[2], (diskOpt{"系统盘", 513, "系统盘 剩 513G"}));
  EXPECT_EQ((*opts)[0].Drive, "/data");
  EXPECT_EQ((*opts)[0].Free, 1800);
}

TEST(DiskSurvey, RootOnlyAndFailedRootAndTies) {
  FakeOs only;
  only.disk("/", 1, 512.6);
  diskSurvey s = surveyDisks(only, diskCandidates());
  EXPECT_EQ(s.All, std::vector<std::string>{"系统盘 剩 513G"});
  EXPECT_EQ(s.BestDrv, "系统盘");

  FakeOs broken;  // "/" cannot be asked: listed with 0
  s = surveyDisks(broken, diskCandidates());
  EXPECT_EQ(s.All, std::vector<std::string>{"系统盘 剩 0G"});
  EXPECT_EQ(s.Best, 0);

  FakeOs tie;  // an equal later disk does not replace the earlier one
  tie.disk("/opt", 2, 100);
  // The root has its turn after /opt, and 100 is not more than 100, so /opt stays the best.
  tie.disk("/", 1, 100);
  s = surveyDisks(tie, diskCandidates());
  EXPECT_EQ(s.BestDrv, "/opt");
}

TEST(DiskSurvey, CachedFor30SecondsAgainstTheInjectedClock) {
  FakeOs f;
  // The fake's time now moves only when the test changes it, so no real waiting is needed.
  f.manualClock = true;
  DiskSurveyCache cache;
  f.disk("/", 1, 100);
  diskSurvey first = detectDiskAll(f, cache);
  // Baseline for the checks below: an answer from the cache leaves this count unchanged, a new
  // survey raises it.
  int asked = f.diskSpaceCalls();
  EXPECT_GT(asked, 0);

  // The disk changes behind the cache, so a stale answer and a new one can be told apart by value
  // as well as by call count.
  f.disk("/", 1, 50);
  f.t += 29s;
  EXPECT_EQ(detectDiskAll(f, cache), first);
  EXPECT_EQ(f.diskSpaceCalls(), asked) << "a 29 s old survey must not ask the file system";

  // 29 s + 1 s = 30 s: a survey of exactly that age has already expired.
  f.t += 1s;
  diskSurvey again = detectDiskAll(f, cache);
  EXPECT_GT(f.diskSpaceCalls(), asked);
  EXPECT_EQ(again.All, std::vector<std::string>{"系统盘 剩 50G"});
}

TEST(DiskOptions, ScansLabelsAndReportsBothErrors) {
  auto none = diskOptionsOf(diskSurvey{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().msg, "没枚举到固定磁盘");

  // None of these labels parses: no spaces around the separator, another word in its place, no
  // drive name, no number. With labels present but none usable, the error differs from that of an
  // empty survey.
  auto bad = diskOptionsOf(diskSurvey{0, "", {"系统盘剩513G", "系统盘 余 5G", " 剩 5G", "x 剩 G"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg, "磁盘信息解析失败");

  // One bad label is skipped and does not spoil the rest. Fractions are kept, and the closing G
  // may be absent.
  auto mixed = diskOptionsOf(diskSurvey{0, "", {"broken", "D: 剩 12.5G", "/opt 剩 7"}});
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0], (diskOpt{"D:", 12.5, "D: 剩 12.5G"}));
  EXPECT_EQ((*mixed)[1], (diskOpt{"/opt", 7, "/opt 剩 7"}));
}

// --- node container --------------------------------------------------------------

TEST(LocalNodeState, NoDockerAbsentAndTheEngineWord) {
  struct Case {
    bool onPath;
    int exitCode;
    const char* out;
    const char* want;
  } cases[] = {
      {false, 0, "running\n", "no-docker"},  // even though a container would answer
      {true, 1, "Error: No such object: kestrune-node\n", "absent"},
      {true, 0, "exited\n", "exited"},
      {true, 0, "  running\n", "running"},
  };
  for (const auto& c : cases) {
    FakeOs f;
    // An unregistered program is not found on the fake's PATH either, which is what yields
    // "no-docker".
    if (c.onPath) f.answer("docker", c.exitCode, c.out);
    // The engine's word is handed on unchanged except for surrounding white space.
    EXPECT_EQ(localNodeState(f), c.want) << c.out;
  }
  FakeOs f;
  f.answer("docker", 0, "running\n");
  localNodeState(f);
  // The whole list is compared, so a second process started by the probe would fail here.
  EXPECT_EQ(f.callsOf("spawn"),
            std::vector<std::string>{"spawn docker inspect -f {{.State.Status}} kestrune-node"});
}

TEST(LocalNodeState, TimedOutInspectionIsAbsent) {
  FakeOs f;
  f.answerWith("docker", [](const SpawnSpec&) {
    SpawnResult r;
    r.started = true;
    r.timedOut = true;
    // A cut-off word must not be passed on as a state, so the time-out has to be checked before
    // the output is used.
    r.out = "runn";
    return r;
  });
  EXPECT_EQ(localNodeState(f), "absent");
}

// Prints what the probes see on this machine (and checks it is plausible).
TEST(RealMachine, ProbesAnswer) {
  auto osp = platformOs();
  Os& os = *osp;
  CPUInfo cpu = detectCPU(os);
  double mem = detectMemGiB(os);
  GPUInfo gpu = detectGPUInfo(os);
  NvidiaSMIInfo smi = detectNvidiaSMI(os);
  DiskSurveyCache cache;
  diskSurvey disks = detectDiskAll(os, cache);
  auto opts = diskOptionsOf(disks);
  std::string node = localNodeState(os);
  auto host = os.hostName();
  std::printf("detectCPU: %s · %d\n", cpu.model.c_str(), cpu.cores);
  std::printf("detectMemGiB: %.3f\n", mem);
  std::printf("detectGPUInfo: \"%s\" nvidia=%d (nvidia-smi ok=%d)\n", gpu.name.c_str(), gpu.isNV,
              smi.ok);
  std::printf("localGPU: \"%s\"\n", localGPU(os).c_str());
  std::printf("detectDiskAll: best %.3f on %s;", disks.Best, disks.BestDrv.c_str());
  for (const auto& l : disks.All) std::printf(" [%s]", l.c_str());
  // Both branches give a char pointer. The temporary string behind the first lives until the
  // printf call ends, so the pointer stays valid.
  std::printf("\ndiskOptions: %s\n",
              opts ? std::to_string(opts->size()).c_str() : opts.error().msg.c_str());
  std::printf("localNodeState: %s\n", node.c_str());
  std::printf("hostName: %s\n", host ? host->c_str() : "(error)");
  // Only what holds on any supported machine is checked. A GPU may be absent, so its readings are
  // printed but not tested, while the disk list has at least the root entry and the node state is
  // always some word.
  EXPECT_FALSE(cpu.model.empty());
  EXPECT_GT(cpu.cores, 0);
  EXPECT_GT(mem, 0);
  EXPECT_FALSE(disks.All.empty());
  EXPECT_TRUE(opts.has_value());
  EXPECT_FALSE(node.empty());
}

}  // namespace
}  // namespace kestrune
