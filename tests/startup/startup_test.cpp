// Which shared libraries the built `kestrune` maps for each command, read
// from the dynamic loader's own account (LD_DEBUG=files): the window-less
// commands must not map Qt, `version` not libcurl either; the window and the
// network modules are opened when asked for, and their absence is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "build_info.h"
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
  bool qt;    // the window's libraries
  bool curl;  // the network stack
};

TEST(Startup, EachCommandMapsOnlyWhatItNeeds) {
  TempHome home;
  std::string center = "http://127.0.0.1:" + std::to_string(closedPort());
  std::vector<Case> cases = {
      {{"version"}, false, false}, {{"version", "--json"}, false, false},
      {{"--help"}, false, false},  {{"status"}, false, true},
      {{"install"}, false, false},  // without a code: the usage line
  };
  // Without a display the window fails at once, after its module was opened.
  if (KESTRUNE_HAS_WINDOW) cases.push_back({{"ui"}, true, false});
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KESTRUNE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r =
        runCommand(argv,
                   {"LD_DEBUG=files", "KESTRUNE_CENTER=" + center, "KESTRUNE_WRENLY_BASE=" + center,
                    "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"},
                   true, 60);
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_TRUE(mapped(r.out, "libc.so.6")) << "no loader log:\n" << r.out;
    EXPECT_EQ(mapped(r.out, "libQt6Core.so"), c.qt);
    EXPECT_EQ(mapped(r.out, "kestrune-window.so"), c.qt);
    EXPECT_EQ(mapped(r.out, "libcurl"), c.curl);
    EXPECT_EQ(mapped(r.out, "kestrune-net.so"), c.curl);
  }
  auto v = runCommand({KESTRUNE_BINARY, "version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("Kestrune client ") + kVersion + " (" + buildOS() + "/" +
                       buildArch() + ")\n");
}

// A missing module is said in words, and the rest of the program works.
TEST(Startup, MissingModulesAreSaid) {
  TempHome home;
  std::string empty = home.path() + "/no-modules";
  std::filesystem::create_directory(empty);
  std::string center = "http://127.0.0.1:" + std::to_string(closedPort());
  std::vector<std::string> env = {"KESTRUNE_MODULE_DIR=" + empty, "KESTRUNE_CENTER=" + center,
                                  "KESTRUNE_WRENLY_BASE=" + center};

  auto version = runCommand({KESTRUNE_BINARY, "version"}, env);
  EXPECT_EQ(version.status, 0);

  auto status = runCommand({KESTRUNE_BINARY, "status"}, env, true);
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("the network module is missing: kestrune-net.so not found (looked in " +
                            empty + "/kestrune-net.so)"),
            std::string::npos)
      << status.out;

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
