// Test harness for the agent: an in-process agent on a loopback port against a
// fake center, raw HTTP exchanges for requests a library would not send, and
// the real `kestrune agent` process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune::testing {

// One HTTP reply as it came over the wire.
struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
  // The body parsed, keys compared regardless of order (the byte tests check
  // the order); a discarded value when it is not JSON.
  nlohmann::json json() const;
};

// Sends `request` (a whole HTTP/1.1 request, "Connection: close" advised) to
// 127.0.0.1:port and reads until the peer closes. `halfClose` ends the
// sending side after the request, as a client that gives up would.
std::optional<RawReply> rawExchange(int port, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    bool halfClose = false);
// The same exchange, every byte the peer sent until it closed.
std::optional<std::string> rawBytes(int port, const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    bool halfClose = false);
// A request with the usual Host header and any extra header lines.
std::string rawRequest(const std::string& method, const std::string& target, int port,
                       const std::string& body = "",
                       const std::vector<std::string>& extraHeaders = {});

// An agent served in this process on its own thread. Its requests carry the
// access token unless they name an X-Kestrune-Token header themselves.
class InProcessAgent {
 public:
  // `configure` may set the state's seams before the state is made.
  explicit InProcessAgent(const std::function<void(agentSetup&)>& configure = {},
                          AgentLimits limits = {});
  ~InProcessAgent();

  int port() const { return port_; }
  const std::string& token() const { return st_->token(); }
  // "X-Kestrune-Token: ..." for raw requests.
  std::string tokenHeader() const { return "X-Kestrune-Token: " + st_->token(); }
  agentState& state() { return *st_; }
  // The environment the agent sees (no program runs for real unless set up).
  FakeOs& os() { return *os_; }

  RawReply get(const std::string& target, const std::vector<std::string>& headers = {});
  RawReply post(const std::string& target, const std::string& body = "",
                const std::vector<std::string>& headers = {});
  RawReply send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::string>& headers = {});

 private:
  std::unique_ptr<FakeOs> os_;  // before st_: the state uses it to the end
  std::unique_ptr<agentState> st_;
  std::unique_ptr<AgentServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

// The usual surroundings: a private home, a fake center that also plays the
// account center, and the environment pointing at it.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest();

  // Stores a signed-in session for the fake center (account ID `id`).
  void signIn(int64_t id = 7, const std::string& token = "tok-1");
  bool sessionFileExists() const;

  TempHome home;
  FakeServer center;
  ScopedEnv centerEnv;
  ScopedEnv wrenlyEnv;
};

// The real binary started with a private home; stdout and stderr go to files.
class AgentProcess {
 public:
  // Starts `kestrune agent` with HOME=home and the extra "K=V" environment.
  // When `selfPidInAgentJson`, the child first writes agent.json naming its
  // own process ID (before it becomes the agent).
  struct Options {
    std::vector<std::string> env;
    bool selfPidInAgentJson = false;
    int staleAgentJsonPort = 0;  // the port that agent.json names then
    std::string tag = "agent";   // output files: <home>/<tag>.out and .err
  };
  AgentProcess(const std::string& home, Options opt);
  explicit AgentProcess(const std::string& home) : AgentProcess(home, Options{}) {}
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // Waits for the start line; the port it names, or 0.
  int waitStarted(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end; its exit status, or nullopt on time-out or
  // a signal.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Text parsed as JSON for order-blind comparisons; discarded when invalid.
nlohmann::json parsed(const std::string& text);

// Waits until `cond` holds (polling every 20 ms); false at the limit.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A golden file under tests/data/agent.
std::string golden(const std::string& name);

}  // namespace kestrune::testing
