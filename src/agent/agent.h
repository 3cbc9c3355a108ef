// The local agent service: a small HTTP JSON service on 127.0.0.1 for a
// front end of the same product that runs on this machine and starts the
// agent as its child.
//
// Every endpoint answers status 200 with one JSON object (top-level keys in
// alphabetical order, <, > and & escaped, one line feed at the end); paths
// outside the route table get a plain-text 404.
//
// Telling the agent from a squatter: a ping carrying the header
// X-Kestrune-Challenge (1 to 256 bytes, say 32 random hex digits) is answered
// with "proof": HMAC-SHA256 keyed with the token of agent.token (its text
// without the line feed) over the challenge's bytes, as 64 lower-case hex
// digits. Only this user can read the token, so only this user's agent can
// answer; a front end checks the proof before it sends the token anywhere.
//
// Access: every request but the ping must carry the per-start secret of
// "agent.token" (readable by this user only) in the header X-Kestrune-Token.
// A browser page cannot send a custom header to another origin without a
// preflight, which the agent never grants. Besides, the Host header must be
// "127.0.0.1:<port>" exactly ("localhost" and "[::1]" are refused: another
// user could bind [::1] on the same port and answer for those names), an
// Origin must be the agent's own, Sec-Fetch-* must not say another site or a
// navigation, and OPTIONS is never served. Anything else gets 403 with the
// envelope {"error":"forbidden","ok":false}, answered before the body is
// read, and changes nothing.
//
// Thread-safety: the server runs every connection on its own thread, so
// handlers run in parallel. The agent lock guards the session, the client and
// the install run's fields (`agentRun`); it is taken inside `agentState`'s
// operations or held by a `LockedRun`, and never across a network call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_main.h"
#include "center/api.h"
#include "center/jsoncodec.h"
#include "center/records.h"
#include "checkup/agent_checkup.h"
#include "install/elevate.h"
#include "install/runner.h"
#include "install/workflow.h"
#include "machine/probes.h"
#include "os/base/error.h"
#include "os/os.h"
#include "os/tasks.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace kestrune {

// The last install status reply and everything it was made from: a front end
// asks several times a second, and the reply changes only when the log or the
// run does. Once the run has ended for good (done, and its background task
// finished) nothing changes it any more, and it is sent without looking.
// Guarded by its own lock.
// A run's lines as the status reply's JSON array elements (comma-separated,
// no brackets), kept between replies. The lines are the last 400 of the log:
// while a run goes on they slide, the oldest dropped and new ones added, and
// only the new ones are encoded; anything else encodes them all again.
struct EncodedLines {
  std::string text;
  std::vector<size_t> ends;  // where each element ends in `text`
  // `before`: the lines `text` encodes now (empty: none, whatever it holds).
  void update(const std::vector<std::string>& before, const std::vector<std::string>& now);
};

struct installStatusCache {
  std::mutex mu;
  std::shared_ptr<Workflow> workflow;  // the run the body describes
  std::string claimErr;
  LaunchView run;  // what the run showed (stage and progress follow from its lines)
  std::optional<uint64_t> changes;  // the workflow's count of changes when `run` was taken
  EncodedLines lines;               // run.lines, encoded for the reply
  bool final = false;
  std::string body;
};

// What the agent is given before it serves; never changed after.
struct agentSetup {
  // The command line's options (the center address, tier, context).
  Options opts;
  std::string hostname;  // read once before serving; empty when unknown
  // The per-start access secret (see above). Empty refuses every request but
  // the ping.
  std::string token;
  // Seams, so tests can run the agent without touching the machine.
  agentCheckup* checkup = nullptr;             // none: the process-wide record
  std::optional<CheckupProbes> checkupProbes;  // none: CheckupProbes::of(os)
  std::shared_ptr<AdminRunner> admin;          // none: the platform's run-as-administrator
  std::optional<std::string> installer;        // none: the embedded installer's text
};

// The current or last install or uninstall, guarded by the agent lock.
struct agentRun {
  // The last install or uninstall, from the moment its request was taken
  // (before its task runs it), or the live run of another process shown
  // here. Front ends see the run only through its snapshot.
  std::shared_ptr<Workflow> workflow;
  std::string claimErr;  // why the last run did not start

  // Whether a run is under way: its workflow has not finished (also while it
  // is still redeeming its code, when a second start would redeem a second
  // code). The workflow's own lock is taken inside; it never takes the agent
  // lock.
  bool busy() const;
};

// The run's fields with the agent lock held for as long as this lives. Keep
// it short: no network call, no wait on the run, no other lock but the
// runner's.
class LockedRun {
 public:
  LockedRun(std::mutex& mu, agentRun& run) : lk_(mu), run_(run) {}
  agentRun* operator->() const { return &run_; }
  agentRun& operator*() const { return run_; }

 private:
  std::unique_lock<std::mutex> lk_;
  agentRun& run_;
};

// The agent's shared state, one per process.
class agentState {
 public:
  // `os` outlives the state.
  explicit agentState(Os& os, agentSetup setup = {});
  agentState(const agentState&) = delete;
  agentState& operator=(const agentState&) = delete;

  // --- set before serving, read freely ---
  // The operating system every outside effect goes through.
  Os& os() const { return os_; }
  const Options& opts() const { return setup_.opts; }
  const std::string& hostname() const { return setup_.hostname; }
  const std::string& token() const { return setup_.token; }
  agentCheckup& checkup() const { return *setup_.checkup; }
  // The checkup's probes: the replaced ones, else the machine's.
  CheckupProbes checkupProbes() const;
  // A fresh workflow for one install or uninstall of `o` (or for adopting a
  // live run), its launch on a fresh runner on the agent's seams.
  std::shared_ptr<Workflow> newRun(RunOptions o) const;

  // --- under the agent lock ---
  // The session when signed in with a token (a copy).
  std::optional<Session> session() const;
  // The token of the held client ("" when none).
  std::string clientToken() const;
  // Under the lock: the client when signed in with a token. Otherwise writes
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
  // The install run's fields, the lock held while the result lives.
  LockedRun lockRun() { return LockedRun(mu_, run_); }

  // --- their own locks ---
  // The last install status reply (guarded by its own lock).
  installStatusCache& statusCache() { return statusCache_; }
  // Runs `f` on a background task of the agent; the destructor waits for it.
  void go(std::function<void()> f) { tasks_.start(std::move(f)); }
  // Set when agentMain returns: the parent watchdog's task stops.
  void close() { closing_.store(true); }
  bool closing() const { return closing_.load(); }

 private:
  mutable std::mutex mu_;
  std::optional<Session> sess_;
  std::optional<Client> cl_;
  agentRun run_;

  Os& os_;
  agentSetup setup_;
  installStatusCache statusCache_;
  std::atomic<bool> closing_{false};
  // The background tasks of the handlers (installs, uninstalls, checkups);
  // last, so it is destroyed (and waited for) first.
  TaskGroup tasks_;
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
// Decodes the request body (one JSON value, white space around it allowed)
// into `out`; keys the record lacks are ignored. An empty body, text after
// the value, or nesting deeper than kMaxJsonDepth is an error too.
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

// Whether a request may be served by an agent listening on `port` whose
// secret is `token` (the access rules above; the token compared in constant
// time).
bool requestAllowed(const httplib::Request& req, int port, const std::string& token);

// HMAC-SHA256 of `msg` keyed with `key`, as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view msg);
// The ping's answer to `challenge` (see above).
inline std::string pingProof(const std::string& token, std::string_view challenge) {
  return hmacSha256Hex(token, challenge);
}
inline constexpr const char* kChallengeHeader = "X-Kestrune-Challenge";
inline constexpr size_t kMaxChallengeBytes = 256;

// A fresh access secret from the random source of `os` (64 hex digits).
Result<std::string> newAgentToken(Os& os);

// What one connection may cost the agent.
struct AgentLimits {
  size_t maxBodyBytes = 1u << 20;  // a 50-code pack export is under 4 KB
  size_t maxHeaderCount = 100;
  size_t maxHeadBytes = 64u << 10;  // request line and headers together
  // The whole request, head and body, from the connection's start (first
  // request) or from its first byte (later requests on a kept connection).
  std::chrono::milliseconds requestDeadline{10000};
  std::chrono::milliseconds idleTimeout{5000};  // a kept connection between requests
  // Connections at once; beyond that the one waiting longest for its
  // request is closed to make room.
  size_t maxConnections = 512;
};

class AgentHttpServer;

// The HTTP side: listens on 127.0.0.1 port 0 and serves the route table for
// one agentState. Used by `agentMain` and by tests in-process.
class AgentServer {
 public:
  explicit AgentServer(agentState& st, AgentLimits limits = {});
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
  // socket (the same reading within the limits, guard, HTTP parsing, routes,
  // handlers), requests in order until the bytes end or the connection would
  // close; returns what the agent would send back. No socket is read or
  // written (the fuzz harness).
  std::string serveBytes(std::string_view in);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  agentState& st_;
  std::unique_ptr<AgentHttpServer> srv_;
  std::vector<AgentRoute> routes_;
  int port_ = 0;
};

// What `takeOverStaleAgent` found.
enum class Takeover {
  None,         // no agent answered on the recorded port (or no port file)
  SameVersion,  // an agent of this version answers: leave it running
  Replaced,     // our agent of another version answered; its process, when verified, was killed
  Untrusted,    // something answers that is not shown to be our agent: neither trusted nor killed
};
// Looks at the port files of a previous agent and deals with it: a ping with
// a 1.5 s limit and a fresh challenge. The answer is our agent when its proof
// matches the token of agent.token beside the port file, or when the pid of
// agent.json (naming the same port) is verified by `Os::isOwnAgentProcess`.
// Our agent of this version is left running; of another version it is killed
// (only a verified pid, never `selfPid`), then 400 ms of waiting (the sleep
// of `os`). Anything else on that port is left alone: the new agent serves
// on its own port and its files replace the stale ones.
Takeover takeOverStaleAgent(Os& os, const std::string& portFile, int selfPid,
                            const std::function<void(int)>& kill);

// Removes agent.port, agent.token and agent.json from `stateDir` when the
// process ends by returning from agentMain, by the parent watchdog, or by
// SIGTERM, SIGINT or SIGHUP, as long as agent.port still names `port` (a
// newer agent's files stay); before agent.port is written, agent.token alone
// and only while it holds `token`. Armed before the files are written, so no
// signal falls between them and the arming. Paths are fixed now: the signal
// handler only reads and unlinks.
void removeAgentFilesOnExit(const std::string& stateDir, int port, const std::string& token);
// The removal itself (async-signal-safe); nothing once disarmed.
void removeAgentFilesNow();

// The "agent.json" text: {"port":N,"pid":N,"version":"0.4.19"}.
std::string agentInfoText(int port, int pid);

// --- implementation of the template ----------------------------------------

std::string_view requestBody(const httplib::Request& req);

template <class T>
Status readJSON(const httplib::Request& req, T& out) {
  std::string_view body = requestBody(req);
  if (jsonTooDeep(body)) return fail("JSON 嵌套过深");
  return decodeJson(body, out);
}

}  // namespace kestrune
