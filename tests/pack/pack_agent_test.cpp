// The pack export as the agent's front end reaches it: the real
// `kestrune agent` process on loopback, with a private HOME and TMPDIR.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/pack.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// Each test gets its own agent process and folder tree. SetUp learns the port and token from files
// the agent writes under the private HOME, send() needs both, and TearDown ends the process before
// its folders go.
class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pack-agent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    home = root + "/home";
    tmp = root + "/tmp";
    fs::create_directories(home + "/Downloads");
    fs::create_directories(tmp);

    // The private values go in first, and inherited entries of the same names are dropped below,
    // so no name appears twice and no KESTRUNE_ setting of the caller reaches the agent.
    std::vector<std::string> envs = {"HOME=" + home, "TMPDIR=" + tmp,
                                     "KESTRUNE_CENTER=http://127.0.0.1:9"};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("HOME=") && !kv.starts_with("TMPDIR=") && !kv.starts_with("KESTRUNE_"))
        envs.push_back(kv);
    }
    // These pointers refer into the strings of envs, so they are taken only once it is complete: a
    // later push_back could reallocate and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = KESTRUNE_BINARY, word = "agent";
    char* argv[] = {bin.data(), word.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root + "/agent.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root + "/agent.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string portFile = home + "/.kestrune/agent.port";
    // Waits up to about 20 seconds (1000 tries, 20 ms apart). Text that is not a number gives 0
    // from atoi and counts as not ready.
    for (int i = 0; i < 1000 && port == 0; ++i) {
      std::string t = readFile(portFile);
      if (!t.empty()) port = std::atoi(t.c_str());
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(port, 0) << readFile(root + "/agent.err");
    // Read once, without a retry, so the token must be in place by the time the port is. The final
    // newline goes because a header value cannot hold one.
    token = readFile(home + "/.kestrune/agent.token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails early. With pid still -1, kill would signal every
    // process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Any method but GET is sent as POST, and GET ignores the body. The result is false when no
  // response came, so check it before dereferencing.
  httplib::Result send(const std::string& method, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_default_headers({{"X-Kestrune-Token", token}});
    if (method == "GET") return c.Get("/api/pack/export");
    return c.Post("/api/pack/export", body, "application/json");
  }

  std::string root, home, tmp, token;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(RealAgent, PackExportEndpoint) {
  auto r = send("GET", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"error\":\"method\",\"ok\":false}\n");

  // A crafted code is refused and comes back escaped in the envelope.
  r = send("POST", R"({"codes":["KS-A","KS-<x>&"],"ttl":60})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Compared as raw text, since parsing would turn the escapes back into the characters and hide a
  // missing one.
  EXPECT_EQ(r->body, "{\"error\":\"装机码格式不对：KS-\\u003cx\\u003e\\u0026\",\"ok\":false}\n");

  r = send("POST", R"({"codes":["KS-ABCD-1234","KS-EFGH-5678"],"ttl":3600})");
  ASSERT_TRUE(r);
  Json reply = Json::parse(r->body);
  // The Linux program is never packed itself; the Windows build beside it
  // in the build tree is, when that was built.
  std::string windowsBuild = fs::path(KESTRUNE_BINARY).parent_path() / kPackExeName;
  if (!isWindowsExe(*platformOs(), windowsBuild)) {
    EXPECT_EQ(reply["ok"], false) << r->body;
    EXPECT_TRUE(reply.value("error", "").starts_with("找不到装机程序（kestrune-agent.exe）："))
        << r->body;
  } else {
    ASSERT_EQ(reply["ok"], true) << r->body;
    std::string zipPath = home + "/Downloads/" + kPackFileName;
    EXPECT_EQ(reply["path"], zipPath);
    EXPECT_EQ(reply["count"], 2);
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(z, nullptr);
    // The program, one batch file for each of the two codes, and the readme.
    EXPECT_EQ(zip_get_num_entries(z, 0), 4);
    zip_stat_t zs;
    ASSERT_EQ(zip_stat_index(z, 0, 0, &zs), 0);
    EXPECT_STREQ(zs.name, "kestrune-agent.exe");
    EXPECT_EQ(zs.size, static_cast<zip_uint64_t>(fs::file_size(windowsBuild)));
    zip_close(z);
  }
  // Covers the refused requests as well as the last export, whichever branch it took.
  for (const auto& e : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("ks-pack-")) << e.path();
  }
}

}  // namespace
}  // namespace kestrune
