// The version resource of a Windows executable, read on Linux: the real
// MinGW build, copies of it with other versions written in, the pack's
// export refusing an older one it cannot run, and damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/pack.h"
#include "agent/pe_version.h"
#include "build_info.h"
#include "fuzz/pe_standin.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

#ifdef KESTRUNE_WINDOWS_EXE_BUILT
const std::string kRealExe = KESTRUNE_WINDOWS_EXE_BUILT;
#else
const std::string kRealExe;
#endif

std::string realExeOrEmpty() {
  if (kRealExe.empty() || !fs::exists(kRealExe)) return {};
  return testing::readFile(kRealExe);
}

#define REAL_EXE_OR_SKIP(var)                                                   \
  std::string var = realExeOrEmpty();                                           \
  if (var.empty()) GTEST_SKIP() << "no MinGW build of kestrune-agent.exe here"; \
  static_assert(true)

// Where the fixed part of the version resource starts: after the UTF-16 key,
// at the signature.
size_t fixedInfoAt(const std::string& exe) {
  std::string key;
  for (char c : std::string("VS_VERSION_INFO")) key += {c, '\0'};
  size_t k = exe.find(key + std::string(2, '\0'));
  if (k == std::string::npos) return k;
  return exe.find("\xBD\x04\xEF\xFE", k);
}

void putU32(std::string& b, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The real executable with another product version written into it.
std::string withVersion(std::string exe, unsigned major, unsigned minor, unsigned patch) {
  size_t sig = fixedInfoAt(exe);
  if (sig == std::string::npos) return {};
  putU32(exe, sig + 16, (major << 16) | minor);
  putU32(exe, sig + 20, patch << 16);
  return exe;
}

TEST(PeVersion, TheWindowsBuildCarriesItsVersion) {
  REAL_EXE_OR_SKIP(exe);
  EXPECT_EQ(peProductVersion(exe), kVersion);
  struct Case {
    unsigned major, minor, patch;
    const char* want;
  } cases[] = {
      {0, 4, 18, "0.4.18"}, {1, 0, 0, "1.0.0"}, {65535, 65535, 65535, "65535.65535.65535"}};
  for (const auto& c : cases) {
    std::string other = withVersion(exe, c.major, c.minor, c.patch);
    ASSERT_FALSE(other.empty()) << "no version resource found to rewrite";
    EXPECT_EQ(peProductVersion(other), c.want);
  }
}

// The fuzzing seed: a resource-only DLL linked from the executable's .rc file
// filled in with 0.4.19 (a fixed file, present without the MinGW build).
TEST(PeVersion, AResourceOnlyDllReads) {
  std::string dll = testing::readFile(std::string(KESTRUNE_TEST_DATA) +
                                      "/../fuzz/corpus/pe_version/version-resource-only.dll");
  ASSERT_FALSE(dll.empty());
  EXPECT_EQ(peProductVersion(dll), "0.4.19");
  size_t sig = fixedInfoAt(dll);
  ASSERT_NE(sig, std::string::npos);
  EXPECT_EQ(peProductVersion(std::string_view(dll).substr(0, sig + 20)), "");
}

// A Linux machine cannot run the executable to ask it; the resource answers.
TEST(PeVersion, ExportRefusesAnOlderWindowsProgramItCannotRun) {
  REAL_EXE_OR_SKIP(exe);
  testing::TempHome home;
  std::string self = home.path() + "/bin/kestrune";
  home.write("bin/kestrune", "#!/bin/sh\necho 'Kestrune client 0.4.19 (linux/amd64)'\n");
  fs::create_directories(home.path() + "/Downloads");
  fs::create_directories(home.path() + "/tmp");
  testing::FakeOs env;
  env.realSpawn = true;
  env.self = self;
  env.home = home.path();
  env.temp = home.path() + "/tmp";

  struct Case {
    std::string bytes;
    std::string error;  // empty: packed
  } cases[] = {
      {exe, ""},
      {withVersion(exe, 0, 4, 18),
       "装机程序版本不一致（包内 0.4.18，客户端 "
       "0.4.19），请重启客户端后再导出；如仍不行请重新安装最新"
       "版客户端"},
      {withVersion(exe, 0, 5, 0),
       "装机程序版本不一致（包内 0.5.0，客户端 "
       "0.4.19），请重启客户端后再导出；如仍不行请重新安装最新"
       "版客户端"},
  };
  for (const auto& c : cases) {
    std::ofstream(home.path() + "/bin/kestrune-agent.exe", std::ios::binary | std::ios::trunc)
        << c.bytes;
    PackRequest req;
    req.codes = {"KS-ABCD-1234"};
    auto r = exportPack(req, env);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().msg;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

// From the file, only the headers and the resource are read: a program far
// larger than any buffer the export keeps still has its version found, and
// every cut of a small one reads from disk as it does from memory.
TEST(PeVersion, ReadFromTheFileInPiecesAgreesWithTheBytes) {
  testing::TempHome home;
  testing::FakeOs env;
  std::string path = home.path() + "/kestrune-agent.exe";
  std::string pe = testing::peStandIn(testing::versionInfo("0.4.18"));

  // 200 MB, a hole after the image: the version is still read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << pe;
  ASSERT_EQ(::truncate(path.c_str(), 200'000'000), 0);
  auto big = packedExeVersion(env, path, std::chrono::milliseconds(2000));
  ASSERT_TRUE(big) << big.error().msg;
  EXPECT_EQ(*big, "0.4.18");

  for (size_t cut = 0; cut <= pe.size(); cut += 7) {
    std::string part = pe.substr(0, cut);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << part;
    std::string want = peProductVersion(part);
    auto got = packedExeVersion(env, path, std::chrono::milliseconds(2000));
    // Without a resource it falls back to running the file, which fails or
    // says nothing here.
    if (!want.empty()) {
      ASSERT_TRUE(got) << "cut at " << cut;
      EXPECT_EQ(*got, want) << "cut at " << cut;
    } else {
      EXPECT_TRUE(!got || got->empty()) << "cut at " << cut << ": " << *got;
    }
  }
  EXPECT_EQ(peProductVersion(pe), "0.4.18");
}

TEST(PeVersion, DamagedFilesGiveNoVersionAndStayInBounds) {
  REAL_EXE_OR_SKIP(exe);
  size_t sig = fixedInfoAt(exe);
  ASSERT_NE(sig, std::string::npos);
  std::uint32_t peAt =
      static_cast<unsigned char>(exe[0x3C]) | (static_cast<unsigned char>(exe[0x3D]) << 8);

  auto changed = [&](size_t at, std::string bytes) {
    std::string e = exe;
    e.replace(at, bytes.size(), bytes);
    return e;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no MZ", changed(0, "ZM")},
      {"PE header offset past the end", changed(0x3C, "\xF0\xFF\xFF\x7F")},
      {"no PE signature", changed(peAt, "PX")},
      {"unknown optional header", changed(peAt + 24, "\x07\x01")},
      {"no section table", changed(peAt + 6, std::string(2, '\0'))},
      {"fixed part signature", changed(sig, "\xBD\x04\xEF\xFF")},
      {"key", changed(sig - 4 - 2 * 15, "W")},
      {"cut inside the fixed part", exe.substr(0, sig + 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(peProductVersion(c.bytes), "") << c.name;

  // Every shorter file, and every damaged byte of the headers and of the
  // resource, reads in bounds (the sanitizers watch) and gives the version,
  // no version, or at most another version number.
  for (size_t cut = sig + 24 > 4096 ? sig + 24 - 4096 : 0; cut < sig + 24; ++cut) {
    EXPECT_EQ(peProductVersion(std::string_view(exe).substr(0, cut)), "") << "cut at " << cut;
  }
  auto flips = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < exe.size(); ++i) {
      exe[i] = static_cast<char>(exe[i] ^ 0xFF);
      std::string v = peProductVersion(exe);
      exe[i] = static_cast<char>(exe[i] ^ 0xFF);
      EXPECT_TRUE(v.empty() || std::count(v.begin(), v.end(), '.') == 2) << i << ": " << v;
    }
  };
  flips(0, peAt + 1024);  // headers and section table
  flips(sig > 2048 ? sig - 2048 : 0, sig + 64);
}

}  // namespace
}  // namespace kestrune
