// Which shared libraries the built `kestrune` maps for each command, read
// from the dynamic loader's own account (LD_DEBUG=files): `version` maps
// nothing but the C library, the window-less commands never map Qt, and only
// those that talk to the network map libcurl; the modules are opened when
// asked for, and their absence is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "build_info.h"
#include "cli/cli.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune::testing {
namespace {

bool mapped(const std::string& loaderLog, const std::string& lib) {
  return loaderLog.find("file=" + lib) != std::string::npos ||
         loaderLog.find("/" + lib) != std::string::npos;
}

struct Case {
  std::vector<std::string> args;
  const char* scheme;  // of the center's address (on a loopback port nothing listens on)
  bool core;           // kestrune-core.so and its libraries (the crypto library)
  bool qt;             // the window's libraries
  bool curl;           // the network stack
};

// The agent's server and the TLS library it brings belong to `agent` alone;
// the pack's zip writer to `agent` and the window (which exports packs too).
constexpr const char* kAgentOnly[] = {"kestrune-agent.so", "libcpp-httplib", "libssl.so"};

TEST(Startup, EachCommandMapsOnlyWhatItNeeds) {
  TempHome home;
  const std::string peer = "127.0.0.1:" + std::to_string(closedPort());
  // clang-format off
  std::vector<Case> cases = {
      // args                  center   core   qt     curl
      {{"version"},            "http",  false, false, false},
      {{"version", "--json"},  "http",  true,  false, false},
      {{"--help"},             "http",  true,  false, false},
      // A plain-HTTP center on this machine needs no libcurl; TLS does.
      {{"status"},             "http",  true,  false, false},
      {{"status"},             "https", true,  false, true},
      {{"install"},            "http",  true,  false, false},  // without a code: the usage line
  };
  // clang-format on
  // Without a display the window fails at once, after its module was opened.
  if (KESTRUNE_HAS_WINDOW) cases.push_back({{"ui"}, "http", true, true, false});
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KESTRUNE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string center = std::string(c.scheme) + "://" + peer;
    auto r =
        runCommand(argv,
                   {"LD_DEBUG=files", "KESTRUNE_CENTER=" + center, "KESTRUNE_WRENLY_BASE=" + center,
                    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"},
                   true, 60);
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " " + center);
    EXPECT_TRUE(mapped(r.out, "libc.so.6")) << "no loader log:\n" << r.out;
    EXPECT_EQ(mapped(r.out, "kestrune-core.so"), c.core);
    EXPECT_EQ(mapped(r.out, "libcrypto.so"), c.core);
    EXPECT_EQ(mapped(r.out, "libQt6Core.so"), c.qt);
    EXPECT_EQ(mapped(r.out, "kestrune-window.so"), c.qt);
    EXPECT_EQ(mapped(r.out, "libcurl"), c.curl);
    EXPECT_EQ(mapped(r.out, "kestrune-net.so"), c.curl);
    // libcurl brings its own TLS library: only look for it without the network.
    for (const char* lib : kAgentOnly) {
      if (c.curl && std::string_view(lib) == "libssl.so") continue;
      EXPECT_FALSE(mapped(r.out, lib)) << lib;
    }
    EXPECT_EQ(mapped(r.out, "libzip.so"), c.qt);
  }
}

// The executable answers `version` itself: the same line as the command line.
TEST(Startup, VersionIsTheCommandLinesLine) {
  TempHome home;
  FakeOs os;
  std::ostringstream inCore;
  ASSERT_EQ(runMain(os, {"kestrune", "version"}, inCore), 0);
  auto v = runCommand({KESTRUNE_BINARY, "version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, inCore.str());
  EXPECT_NE(v.out.find(kVersion), std::string::npos);
}

// A missing module is said in words, and the rest of the program works.
TEST(Startup, MissingModulesAreSaid) {
  namespace fs = std::filesystem;
  TempHome home;
  // TLS: `status` needs the network module.
  std::string center = "https://127.0.0.1:" + std::to_string(closedPort());
  auto envFor = [&](const std::string& dir) {
    return std::vector<std::string>{"KESTRUNE_MODULE_DIR=" + dir, "KESTRUNE_CENTER=" + center,
                                    "KESTRUNE_WRENLY_BASE=" + center};
  };

  // No core: only `version` works.
  std::string none = home.path() + "/none";
  fs::create_directory(none);
  auto version = runCommand({KESTRUNE_BINARY, "version"}, envFor(none));
  EXPECT_EQ(version.status, 0);
  auto noCore = runCommand({KESTRUNE_BINARY, "status"}, envFor(none), true);
  EXPECT_EQ(noCore.status, 2) << noCore.out;
  EXPECT_NE(noCore.out.find("找不到程序的核心模块 kestrune-core.so（不在 " + none),
            std::string::npos)
      << noCore.out;

  // The core alone: the network and the window are missing.
  std::string empty = home.path() + "/core-only";
  fs::create_directory(empty);
  fs::create_symlink(fs::path(KESTRUNE_BINARY).parent_path() / "kestrune-core.so",
                     empty + "/kestrune-core.so");
  auto env = envFor(empty);

  auto status = runCommand({KESTRUNE_BINARY, "status"}, env, true);
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("the network module is missing: kestrune-net.so not found (looked in " +
                            empty + "/kestrune-net.so)"),
            std::string::npos)
      << status.out;

  auto agent = runCommand({KESTRUNE_BINARY, "agent"}, env, true);
  EXPECT_EQ(agent.status, 1) << agent.out;
  EXPECT_NE(agent.out.find("找不到本地服务模块 kestrune-agent.so（kestrune-agent.so not found "
                           "(looked in " +
                           empty + "/kestrune-agent.so)"),
            std::string::npos)
      << agent.out;

  if (KESTRUNE_HAS_WINDOW) {
    auto ui = runCommand({KESTRUNE_BINARY, "ui"}, env, true);
    EXPECT_EQ(ui.status, 2) << ui.out;
    EXPECT_NE(ui.out.find("打不开窗口界面：kestrune-window.so not found"), std::string::npos)
        << ui.out;
    EXPECT_NE(ui.out.find("命令行仍然可用"), std::string::npos) << ui.out;
  }
}

}  // namespace
}  // namespace kestrune::testing
