// The node container's state from a stand-in engine socket: the engine's
// answers, its failures, and when the docker program is asked instead.
#include "machine/engine_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "machine/probes.h"
#include "support/fake_os.h"
#include "support/standin_engine.h"

namespace kestrune {
namespace {

using testing::FakeOs;
using testing::StandInEngine;
using Kind = EngineAnswer::Kind;

const std::string kInspectRunning =
    R"({"Id":"0f3e","Name":"/kestrune-node","State":{"Status":"running","Running":true,"Pid":4711}})";

// A FakeOs with docker on PATH whose DOCKER_HOST names the stand-in.
struct EngineFixture {
  StandInEngine engine;
  FakeOs os;
  EngineFixture() {
    os.answer("docker", 0, "from-the-program\n");
    os.sockets.insert(engine.socketPath());
    os.setEnv("DOCKER_HOST", "unix://" + engine.socketPath());
  }
};

TEST(EngineSocket, AnswersOfTheEngine) {
  struct Case {
    const char* name;
    StandInEngine::Answer answer;
    Kind kind;
    const char* state;  // also localNodeState's word
  } cases[] = {
      {"running", {StandInEngine::reply(200, kInspectRunning)}, Kind::State, "running"},
      {"exited, chunked",
       {StandInEngine::reply(200, R"({"State":{"Status":" exited "}})", true)},
       Kind::State,
       "exited"},
      {"no such container",
       {StandInEngine::reply(404, R"({"message":"No such container: kestrune-node"})")},
       Kind::State,
       "absent"},
      {"in pieces, connection kept open",
       {StandInEngine::reply(200, kInspectRunning), 7, std::chrono::milliseconds(1), true},
       Kind::State,
       "running"},
      {"HTTP/1.0 read to the close",
       {"HTTP/1.0 200 OK\r\n\r\n" + kInspectRunning},
       Kind::State,
       "running"},
      {"denied by an authorisation plugin",
       {StandInEngine::reply(403, R"({"message":"authorization denied"})")},
       Kind::Unknown,
       "absent"},
      {"server error",
       {StandInEngine::reply(500, R"({"message":"oops"})")},
       Kind::Unknown,
       "absent"},
      {"garbage", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, Kind::Unknown, "absent"},
      {"not JSON", {StandInEngine::reply(200, "<html>running</html>")}, Kind::Unknown, "absent"},
      {"JSON without a status",
       {StandInEngine::reply(200, R"({"State":{"Status":7}})")},
       Kind::Unknown,
       "absent"},
      {"body cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + kInspectRunning},
       Kind::Unknown,
       "absent"},
      {"broken chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
       Kind::Unknown,
       "absent"},
      {"closed without a word", {""}, Kind::Unknown, "absent"},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    f.engine.answer(c.answer);
    EngineAnswer a = askEngine(f.os, f.engine.socketPath());
    EXPECT_EQ(a.kind, c.kind) << c.name;
    if (c.kind == Kind::State) {
      EXPECT_EQ(a.state, c.state) << c.name;
    }
    EXPECT_EQ(localNodeState(f.os), c.state) << c.name;
    // The engine answered (or failed to): the program is never started.
    EXPECT_TRUE(f.os.callsOf("spawn").empty()) << c.name;
  }
}

TEST(EngineSocket, AsksForTheNodeContainerOnly) {
  EngineFixture f;
  f.engine.answer({StandInEngine::reply(200, kInspectRunning)});
  ASSERT_EQ(localNodeState(f.os), "running");
  auto reqs = f.engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")), "GET /containers/kestrune-node/json HTTP/1.1");
  EXPECT_NE(reqs[0].find("\r\nHost: "), std::string::npos);
}

// A hung engine must not hold the periodic look for longer than its limit
// (a fault here hangs the test until ctest's own limit ends it).
TEST(EngineSocket, SilentEngineIsUnknownAfterTheTimeLimit) {
  EngineFixture f;
  StandInEngine::Answer silent;
  silent.silent = true;
  f.engine.answer(silent);
  EXPECT_EQ(askEngine(f.os, f.engine.socketPath(), std::chrono::milliseconds(200)).kind,
            Kind::Unknown);
  StandInEngine::Answer slow{StandInEngine::reply(200, kInspectRunning), 4,
                             std::chrono::milliseconds(100)};
  f.engine.answer(slow);
  EXPECT_EQ(askEngine(f.os, f.engine.socketPath(), std::chrono::milliseconds(200)).kind,
            Kind::Unknown);
}

TEST(EngineSocket, WhichSocketDockerHostNames) {
  struct Case {
    std::optional<std::string> dockerHost;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
      {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
      {"unix://", std::nullopt},
      {"tcp://127.0.0.1:2375", std::nullopt},
      {"ssh://me@host", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.setEnv("DOCKER_HOST", c.dockerHost);
    EXPECT_EQ(engineSocketPath(os), c.want) << c.dockerHost.value_or("(unset)");
  }
}

// Where there is no socket to ask (Docker Desktop keeps its own; a remote
// DOCKER_HOST) the docker program is asked, as before; without docker on
// PATH nothing is asked at all.
TEST(EngineSocket, ProgramOnlyWhereNoSocketIsThere) {
  struct Case {
    const char* name;
    std::optional<std::string> dockerHost;
    bool onPath;
    const char* want;
    size_t spawns, exchanges;
  } cases[] = {
      {"no socket at the default path", std::nullopt, true, "exited", 1, 1},
      {"DOCKER_HOST names a missing socket", "unix:///nowhere/docker.sock", true, "exited", 1, 1},
      {"DOCKER_HOST over TCP", "tcp://127.0.0.1:2375", true, "exited", 1, 0},
      {"no docker program", std::nullopt, false, "no-docker", 0, 0},
  };
  for (const auto& c : cases) {
    FakeOs os;
    os.setEnv("DOCKER_HOST", c.dockerHost);
    if (c.onPath) os.answer("docker", 0, "exited\n");
    EXPECT_EQ(localNodeState(os), c.want) << c.name;
    EXPECT_EQ(os.callsOf("spawn").size(), c.spawns) << c.name;
    EXPECT_EQ(os.callsOf("exchangeLocal").size(), c.exchanges) << c.name;
  }
}

// The real seam: a socket with no server behind it (an engine that stopped
// and left its socket), no socket at all, and one this user may not open.
TEST(EngineSocket, RefusedSocketIsUnknownAndNoneIsMissing) {
  StandInEngine dirHolder;  // only for a private folder
  std::string dir = dirHolder.socketPath().substr(0, dirHolder.socketPath().rfind('/'));
  std::string stale = dir + "/stale.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);  // bound, never listening: connections are refused

  auto real = platformOs();
  auto refused = real->exchangeLocal(stale, "x", std::chrono::milliseconds(500), 100, {});
  EXPECT_EQ(refused.status, Os::SocketReply::Status::Failed);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(askEngine(*real, stale).kind, Kind::Unknown);
  EXPECT_EQ(
      real->exchangeLocal(dir + "/none.sock", "x", std::chrono::milliseconds(500), 100, {}).status,
      Os::SocketReply::Status::Missing);
  EXPECT_EQ(askEngine(*real, dir + "/none.sock").kind, Kind::NoSocket);
}

// As root the check runs in a child that gives up root for "nobody" first.
TEST(EngineSocket, DeniedSocketIsUnknown) {
  StandInEngine engine;
  ASSERT_EQ(::chmod(engine.socketPath().c_str(), 0), 0);
  auto check = [&] {
    auto real = platformOs();
    auto r = real->exchangeLocal(engine.socketPath(), "x", std::chrono::milliseconds(500), 100, {});
    return r.status == Os::SocketReply::Status::Denied &&
           askEngine(*real, engine.socketPath()).kind == Kind::Unknown;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a socket the user may not open is not Denied/Unknown";
}

TEST(EngineSocket, ReplyFraming) {
  struct Case {
    const char* name;
    std::string data;
    bool complete;
    std::optional<std::string> body;  // what parseHttpReply reads once the peer closed
  } cases[] = {
      {"whole", StandInEngine::reply(200, "{}"), true, "{}"},
      {"headers unfinished", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, std::nullopt},
      {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n{}", false,
       std::nullopt},
      {"chunked, last chunk missing",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n2\r\n{}\r\n", false, std::nullopt},
      {"chunked, whole", StandInEngine::reply(200, "{\"a\":1}", true), true, "{\"a\":1}"},
      {"no length: ends with the connection", "HTTP/1.1 200 OK\r\n\r\n{}", false, "{}"},
      {"header line without a colon", "HTTP/1.1 200 OK\r\nbogus\r\n\r\n", false, std::nullopt},
      {"not HTTP", "HTTP/2 200\r\n\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpReplyComplete(c.data), c.complete) << c.name;
    auto r = parseHttpReply(c.data);
    EXPECT_EQ(r ? std::optional<std::string>(r->body) : std::nullopt, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
