// The local agent service: a small HTTP JSON service on 127.0.0.1 for a
// front end of the same product that runs on this machine and starts the
// agent as its child.
//
// Every endpoint answers status 200 with one JSON object (top-level keys in
// alphabetical order, <, > and & escaped, one line feed at the end); paths
// outside the route table get a plain-text 404. The service has no login of
// its own on loopback, so a request is served only when its Host header names
// the loopback port exactly and nothing about it says a browser sends it on
// behalf of another site (Origin, Sec-Fetch-*); anything else gets 403.
//
// Thread-safety: the server runs every connection on its own thread, so
// handlers run in parallel. `agentState::mu` guards the session, the client,
// the runner, the clean-up action and the claim error; it is never held across
// a network call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "center/api.h"
#include "center/error.h"
#include "center/jsoncodec.h"
#include "center/records.h"
#include "checkup/agent_checkup.h"
#include "install/elevate.h"
#include "install/runner.h"
#include "machine/probes.h"
#include "os/os.h"
#include "os/tasks.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace kestrune {

// The install status reply of a run that has ended for good (done, and its
// background task finished): a front end keeps asking for it, and nothing
// changes it any more. Guarded by its own lock.
struct installStatusCache {
  std::mutex mu;
  std::shared_ptr<Runner> runner;  // the ended run the body describes
  std::string claimErr;
  std::string body;
};

// The agent's shared state, one per process.
struct agentState {
  std::mutex mu;
  std::optional<Session> sess;
  std::optional<Client> cl;
  std::shared_ptr<Runner> runner;
  std::function<void()> cleanFn;
  std::string claimErr;
  std::string hostname;  // read once before serving; empty when unknown
  // An install start is redeeming its code, or an uninstall's task is starting
  // its runner, and the runner does not run yet; a second start in that
  // interval would redeem a second code or start a second run.
  bool installPending = false;

  // The operating system every outside effect goes through; outlives the state.
  Os& os;
  // Seams, so tests can run the agent without touching the machine. Not
  // guarded: set before serving.
  agentCheckup* checkup;                       // the process-wide record unless replaced
  std::optional<CheckupProbes> checkupProbes;  // none: CheckupProbes::of(os)
  std::shared_ptr<AdminRunner> admin;          // none: the platform's run-as-administrator

  installStatusCache statusCache;

  // The background tasks of the handlers (installs, uninstalls, checkups);
  // the destructor waits for them.
  TaskGroup tasks;

  explicit agentState(Os& os);

  // Under `mu`: the client when signed in with a token. Otherwise writes
  // {"ok": false, "error": "未登录"} and returns none; the handler stops.
  std::optional<Client> requireClient(httplib::Response& res);
  // An Auth error signs the agent out and answers with "code": 401; any other
  // error answers with its text. `rejectedToken`: the token of the client the
  // failed call used (see dropDeadSession).
  void fail(httplib::Response& res, const Error& e, const std::string& rejectedToken = {});
  // Deletes session.json, then forgets the session and the client. With a
  // `rejectedToken`, only a stored file and a held client that still carry
  // that token are dropped: a sign-in that landed while the rejected call was
  // on its way stays.
  void dropDeadSession(const std::string& rejectedToken = {});
  // Holds `s` and a client on its center carrying its token.
  void holdSession(const Session& s);
};

// The process-wide checkup record of the agent.
agentCheckup& processCheckup();

// Writes `v` (an object) as the reply envelope: status 200, JSON content type,
// top-level keys sorted, HTML characters escaped, one line feed.
void writeJSON(httplib::Response& res, const Json& v);
// The envelope's bytes for `v`.
std::string envelopeText(const Json& v);
// Writes ready envelope bytes as the reply.
void writeEnvelope(httplib::Response& res, std::string body);
// {"ok": false, "error": msg}.
void writeError(httplib::Response& res, const std::string& msg);
// Decodes the request body (one JSON value) into `out`; keys the record lacks
// are ignored. An empty body is an error too.
template <class T>
Status readJSON(const httplib::Request& req, T& out);

// Loads the stored session into `st` (start-up step): a session with a token
// is held with a client on its center; when its account ID is 0 the account is
// asked of the center (`Me`) and the session file written again with it. A
// rejected token deletes the session file.
void loadAgentSession(agentState& st);

// One route: an exact path, or a path ending in "/" that also covers every
// path below it. Handlers test the method themselves.
using AgentHandler = std::function<void(agentState&, const httplib::Request&, httplib::Response&)>;
struct AgentRoute {
  std::string path;
  AgentHandler handler;
};
// The whole route table of the service.
std::vector<AgentRoute> agentRoutes();
// The handler for `path` by the matching rule (exact first, then the longest
// covering prefix), or none.
const AgentHandler* matchRoute(const std::vector<AgentRoute>& routes, std::string_view path);

// Whether a request may be served by an agent listening on `port` (Host,
// Origin and Sec-Fetch rules above).
bool requestAllowed(const httplib::Request& req, int port);

// The HTTP side: listens on 127.0.0.1 port 0 and serves the route table for
// one agentState. Used by `agentMain` and by tests in-process.
class AgentServer {
 public:
  explicit AgentServer(agentState& st);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Binds 127.0.0.1 on a free port; returns the port or the error text.
  Result<int> listen();
  // Serves until `stop`; an error when the server failed.
  Status serve();
  void stop();
  int port() const { return port_; }

  // One connection's bytes served as if a client had sent them over the
  // socket (HTTP parsing, guard, routes, handlers), requests in order until
  // the bytes end or the connection would close; returns what the agent
  // would send back. No socket is read or written (the fuzz harness).
  std::string serveBytes(std::string_view in);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  agentState& st_;
  std::unique_ptr<httplib::Server> srv_;
  std::vector<AgentRoute> routes_;
  int port_ = 0;
};

// What `takeOverStaleAgent` found.
enum class Takeover {
  None,         // no agent answered on the recorded port (or no port file)
  SameVersion,  // an agent of this version answers: leave it running
  Replaced,     // an older agent answered; its process (if named) was killed
};
// Looks at the port file of a previous agent and deals with it: a ping with a
// 1.5 s limit; an agent of another version is killed (never `selfPid`) by its
// pid from agent.json beside the port file, when that file names the same
// port, then 400 ms of waiting.
Takeover takeOverStaleAgent(const std::string& portFile, int selfPid,
                            const std::function<void(int)>& kill);

// The "agent.json" text: {"port":N,"pid":N,"version":"0.4.19"}.
std::string agentInfoText(int port, int pid);

// The `agent` command: runs the service until the parent process ends.
// Returns 0 on a normal end (also when an agent of this version already runs)
// and 1 when it cannot listen, cannot write its port file or the server fails.
int agentMain(Os& os, std::ostream& out, std::ostream& err);

// --- implementation of the template ----------------------------------------

std::string_view requestBody(const httplib::Request& req);

template <class T>
Status readJSON(const httplib::Request& req, T& out) {
  return decodeJson(requestBody(req), out);
}

}  // namespace kestrune
