// Machine probes against fake seams and fixture files, plus the real process
// runner and process helpers on this machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "center/error.h"
#include "fake_env.h"
#include "machine/disk_survey.h"
#include "machine/probes.h"
#include "machine/parsers.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeEnv;
using testing::fixture;
using namespace std::chrono_literals;

std::string fallbackModel() { return std::string(buildOS()) + "/" + buildArch(); }

TEST(DetectCPU, ModelAndOnlineProcessorsFromProcAndSys) {
  struct Case {
    const char* cpuinfo;  // fixture, or "" for an unreadable file
    const char* online;
    std::string model;
    int cores;
  } cases[] = {
      {"cpuinfo_x86.txt", "0-15\n", "13th Gen Intel(R) Core(TM) i9-13900K", 16},
      // ARM without "model name": the board's "Hardware" line, not "Processor : 0".
      {"cpuinfo_arm_hardware.txt", "0-3\n", "BCM2835", 4},
      {"cpuinfo_arm_bare.txt", "0-3,8-11\n", fallbackModel(), 8},
      {"", "0\n", fallbackModel(), 1},
  };
  for (const auto& c : cases) {
    FakeEnv f;
    if (*c.cpuinfo) f.fs.files["/proc/cpuinfo"] = fixture(c.cpuinfo);
    f.fs.files["/sys/devices/system/cpu/online"] = c.online;
    CPUInfo got = detectCPU(f.env());
    EXPECT_EQ(got.model, c.model) << c.cpuinfo;
    EXPECT_EQ(got.cores, c.cores) << c.cpuinfo;
  }
}

TEST(DetectCPU, UnreadableOnlineListFallsBackToTheSystemCount) {
  FakeEnv f;
  f.fs.files["/sys/devices/system/cpu/online"] = "garbage";
  EXPECT_GT(detectCPU(f.env()).cores, 0);
}

TEST(ParseDecimal, WholeTrimmedIntegersOnly) {
  struct Case {
    const char* in;
    std::optional<long long> want;
  } cases[] = {{" 16\n", 16},
               {"+8", 8},
               {"-3", -3},
               {"", std::nullopt},
               {"12x", std::nullopt},
               {"+-5", std::nullopt},
               {"1 2", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

TEST(DetectMemGiB, MemTotalInKiBBecomesGiB) {
  FakeEnv f;
  f.fs.files["/proc/meminfo"] = fixture("meminfo.txt");
  EXPECT_DOUBLE_EQ(detectMemGiB(f.env()), 24680460.0 * 1024 / (1024.0 * 1024 * 1024));

  for (const char* bad : {"", "MemFree: 10 kB\n", "MemTotal: lots kB\n", "MemTotal: 10 MB\n"}) {
    FakeEnv g;
    g.fs.files["/proc/meminfo"] = bad;
    EXPECT_EQ(detectMemGiB(g.env()), 0) << bad;
  }
  FakeEnv none;
  EXPECT_EQ(detectMemGiB(none.env()), 0);
}

TEST(StatfsFreeGiB, MultipliesAs64BitAndFailsToZero) {
  FakeEnv f;
  // 2^33 blocks of 4 KiB: the product overflows 32 bits many times over.
  f.fs.stats["/big"] = FsStat{uint64_t(1) << 33, 4096, 1};
  EXPECT_DOUBLE_EQ(statfsFreeGiB("/big", f.env()), 32768.0);
  f.fs.stats["/half"] = FsStat{1, 512 * 1024 * 1024, 2};
  EXPECT_DOUBLE_EQ(statfsFreeGiB("/half", f.env()), 0.5);
  EXPECT_EQ(statfsFreeGiB("/missing", f.env()), 0);
}

TEST(StatfsFreeGiB, RealRootFileSystemHasSpace) {
  EXPECT_GT(statfsFreeGiB("/"), 0);
  EXPECT_EQ(statfsFreeGiB("/no/such/path/anywhere"), 0);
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
    FakeEnv f;
    if (c.smiExit >= 0) {
      std::string out = c.smiOut;
      if (out.ends_with(".csv")) out = fixture(out);
      f.proc.answer("nvidia-smi", c.smiExit, out);
    }
    if (*c.lspci) f.proc.answer("lspci", 0, fixture(c.lspci));
    GPUInfo got = detectGPUInfo(f.env());
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.isNV, c.want.isNV) << c.name;
    EXPECT_EQ(localGPU(f.env()), c.want.name) << c.name;
  }
}

TEST(DetectGPU, NvidiaSMIQueryAndItsReadings) {
  FakeEnv f;
  f.proc.answer("nvidia-smi", 0, fixture("nvidia_smi_two.csv"));
  NvidiaSMIInfo smi = detectNvidiaSMI(f.env());
  ASSERT_EQ(f.proc.calls().size(), 1u);
  EXPECT_EQ(f.proc.calls()[0],
            "nvidia-smi --query-gpu=name,memory.total,driver_version,temperature.gpu "
            "--format=csv,noheader,nounits");
  EXPECT_GT(f.proc.timeouts()[0].count(), 0);
  EXPECT_TRUE(smi.ok);
  EXPECT_EQ(smi.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(smi.memMiB, 24564);
  EXPECT_EQ(smi.driver, "550.54.14");
  EXPECT_EQ(smi.tempC, 41);

  NvidiaSMIInfo na = nvidiaFromCSV(fixture("nvidia_smi_na.csv"));
  EXPECT_TRUE(na.ok);
  EXPECT_EQ(na.memMiB, 81920);
  EXPECT_FALSE(na.tempC.has_value());

  NvidiaSMIInfo partial = nvidiaFromCSV("Tesla T4, [Not Supported], [N/A], 55 C\n");
  EXPECT_TRUE(partial.ok);
  EXPECT_EQ(partial.memMiB, 0);
  EXPECT_EQ(partial.driver, "");
  EXPECT_EQ(partial.tempC, 55);

  EXPECT_FALSE(nvidiaFromCSV("").ok);
  FakeEnv failing;
  failing.proc.answer("nvidia-smi", 9, fixture("nvidia_smi_two.csv"));
  EXPECT_FALSE(detectNvidiaSMI(failing.env()).ok);
}

TEST(ChipsetModel, FirstOfSeveralLinesTrimmed) {
  EXPECT_EQ(chipsetModelOf(fixture("system_profiler_two.txt")), "Apple M2 Max");
  EXPECT_EQ(chipsetModelOf("Graphics/Displays:\n    Vendor: Apple\n"), "");
}

// --- disk survey -------------------------------------------------------------

TEST(DiskSurvey, OnePerFileSystemRootNamedSystemDisk) {
  FakeEnv f;
  f.fs.disk("/", 1, 512.6);
  f.fs.disk("/home", 1, 512.6);  // same file system as "/": not listed twice
  f.fs.disk("/data", 2, 1800.2);
  f.fs.disk("/mnt/data", 2, 1800.2);  // same as /data
  f.fs.disk("/var/lib/docker", 3, 40);
  diskSurvey s = surveyDisks(f.env(), diskCandidates());
  EXPECT_EQ(s.All, (std::vector<std::string>{"/data 剩 1800G", "/var/lib/docker 剩 40G",
                                             "系统盘 剩 513G"}));
  EXPECT_EQ(s.BestDrv, "/data");
  EXPECT_NEAR(s.Best, 1800.2, 1e-3);

  auto opts = diskOptionsOf(s);
  ASSERT_TRUE(opts.has_value());
  ASSERT_EQ(opts->size(), 3u);
  EXPECT_EQ((*opts)[2], (diskOpt{"系统盘", 513, "系统盘 剩 513G"}));
  EXPECT_EQ((*opts)[0].Drive, "/data");
  EXPECT_EQ((*opts)[0].Free, 1800);
}

TEST(DiskSurvey, RootOnlyAndFailedRootAndTies) {
  FakeEnv only;
  only.fs.disk("/", 1, 512.6);
  diskSurvey s = surveyDisks(only.env(), diskCandidates());
  EXPECT_EQ(s.All, std::vector<std::string>{"系统盘 剩 513G"});
  EXPECT_EQ(s.BestDrv, "系统盘");

  FakeEnv broken;  // "/" cannot be asked: listed with 0
  s = surveyDisks(broken.env(), diskCandidates());
  EXPECT_EQ(s.All, std::vector<std::string>{"系统盘 剩 0G"});
  EXPECT_EQ(s.Best, 0);

  FakeEnv tie;  // an equal later disk does not replace the earlier one
  tie.fs.disk("/opt", 2, 100);
  tie.fs.disk("/", 1, 100);
  s = surveyDisks(tie.env(), diskCandidates());
  EXPECT_EQ(s.BestDrv, "/opt");
}

TEST(DiskSurvey, CachedFor30SecondsAgainstTheInjectedClock) {
  FakeEnv f;
  DiskSurveyCache cache;
  f.fs.disk("/", 1, 100);
  diskSurvey first = detectDiskAll(f.env(), cache);
  int asked = f.fs.statCalls;
  EXPECT_GT(asked, 0);

  f.fs.disk("/", 1, 50);
  f.clock.t += 29s;
  EXPECT_EQ(detectDiskAll(f.env(), cache), first);
  EXPECT_EQ(f.fs.statCalls, asked) << "a 29 s old survey must not ask the file system";

  f.clock.t += 1s;
  diskSurvey again = detectDiskAll(f.env(), cache);
  EXPECT_GT(f.fs.statCalls, asked);
  EXPECT_EQ(again.All, std::vector<std::string>{"系统盘 剩 50G"});
}

TEST(DiskOptions, ScansLabelsAndReportsBothErrors) {
  auto none = diskOptionsOf(diskSurvey{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().msg, "没枚举到固定磁盘");

  auto bad = diskOptionsOf(diskSurvey{0, "", {"系统盘剩513G", "系统盘 余 5G", " 剩 5G", "x 剩 G"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg, "磁盘信息解析失败");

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
    FakeEnv f;
    f.proc.answer("docker", c.exitCode, c.out);
    if (!c.onPath) f.proc.path.clear();
    EXPECT_EQ(localNodeState(f.env()), c.want) << c.out;
  }
  FakeEnv f;
  f.proc.answer("docker", 0, "running\n");
  localNodeState(f.env());
  EXPECT_EQ(f.proc.calls(),
            std::vector<std::string>{"docker inspect -f {{.State.Status}} kestrune-node"});
}

TEST(LocalNodeState, TimedOutInspectionIsAbsent) {
  FakeEnv f;
  f.proc.path.push_back("docker");
  f.proc.answers["docker"] = ProcResult{true, true, -1, "runn"};
  EXPECT_EQ(localNodeState(f.env()), "absent");
}

// --- real process runner and helpers -------------------------------------------------

TEST(RealProcessRunner, OutputExitCodeMissingProgramAndTimeOut) {
  ProcessRunner& r = realProcessRunner();
  auto ok = r.run("sh", {"-c", "printf 'a b\\n'; echo err >&2"}, 5s);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "a b\n");

  auto bad = r.run("sh", {"-c", "printf partial; exit 3"}, 5s);
  EXPECT_TRUE(bad.started);
  EXPECT_EQ(bad.exitCode, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(mustCmd("sh", {"-c", "printf partial; exit 3"}), "partial");

  {
    // Relative PATH entries (the working directory) are never searched.
    testing::ScopedEnv path("PATH", std::string(":.:bin"));
    EXPECT_FALSE(r.lookPath("sh"));
  }
  EXPECT_EQ(r.lookPath("/bin/sh"), "/bin/sh");

  auto missing = r.run("kestrune-no-such-program", {}, 5s);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(r.lookPath("kestrune-no-such-program"));
  EXPECT_TRUE(r.lookPath("sh"));

  // A child that keeps the pipe open through a grandchild is killed with its group.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = r.run("sh", {"-c", "printf early; sleep 30 & sleep 30"}, 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(slow.timedOut);
  EXPECT_FALSE(slow.ok());
  EXPECT_EQ(slow.out, "early");
  EXPECT_LT(took, 10s);
}

TEST(ProcessHelpers, ParentAliveAndKillPID) {
  EXPECT_TRUE(parentAlive(getppid()));
  EXPECT_TRUE(parentAlive(1));  // exists, and may belong to someone else (EPERM)
  EXPECT_FALSE(parentAlive(0));
  EXPECT_FALSE(parentAlive(-1));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(parentAlive(child));
  killPID(child);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(parentAlive(child)) << "a reaped process ID is gone";
  killPID(0);  // must not signal our own process group
  killPID(-1);
}

TEST(HostAndOS, Words) {
  auto h = hostName();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->empty());
  EXPECT_EQ(goOS(), buildOS());
}

TEST(ScopedProbeEnvTest, ReplacesAndRestoresTheProcessWideSeams) {
  FakeEnv f;
  f.fs.files["/proc/meminfo"] = "MemTotal: 1048576 kB\n";
  {
    ScopedProbeEnv scoped(f.env());
    EXPECT_DOUBLE_EQ(detectMemGiB(), 1.0);
  }
  EXPECT_EQ(probeEnv().fs, &realFileSystem());
}

// Prints what the probes see on this machine (and checks it is plausible).
TEST(RealMachine, ProbesAnswer) {
  CPUInfo cpu = detectCPU();
  double mem = detectMemGiB();
  GPUInfo gpu = detectGPUInfo();
  NvidiaSMIInfo smi = detectNvidiaSMI();
  DiskSurveyCache cache;
  diskSurvey disks = detectDiskAll(probeEnv(), cache);
  auto opts = diskOptionsOf(disks);
  std::string node = localNodeState();
  auto host = hostName();
  std::printf("detectCPU: %s · %d\n", cpu.model.c_str(), cpu.cores);
  std::printf("detectMemGiB: %.3f\n", mem);
  std::printf("detectGPUInfo: \"%s\" nvidia=%d (nvidia-smi ok=%d)\n", gpu.name.c_str(), gpu.isNV,
              smi.ok);
  std::printf("localGPU: \"%s\"\n", localGPU().c_str());
  std::printf("detectDiskAll: best %.3f on %s;", disks.Best, disks.BestDrv.c_str());
  for (const auto& l : disks.All) std::printf(" [%s]", l.c_str());
  std::printf("\ndiskOptions: %s\n",
              opts ? std::to_string(opts->size()).c_str() : opts.error().msg.c_str());
  std::printf("localNodeState: %s\n", node.c_str());
  std::printf("hostName: %s\ngoOS: %s\n", host ? host->c_str() : "(error)", goOS().c_str());
  EXPECT_FALSE(cpu.model.empty());
  EXPECT_GT(cpu.cores, 0);
  EXPECT_GT(mem, 0);
  EXPECT_FALSE(disks.All.empty());
  EXPECT_TRUE(opts.has_value());
  EXPECT_FALSE(node.empty());
}

}  // namespace
}  // namespace kestrune
