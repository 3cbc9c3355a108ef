// A simulated Kestrune platform: the center and the account center in one
// process, for demos and end-to-end tests on loopback.
//
// `DevCenter` holds the whole simulated world (one demo account, its nodes,
// keys, claim codes, earnings) and answers one request at a time through
// `handle`; `DevServer` puts it behind cpp-httplib. Replies are written with
// the client's own records and codec, so the wire form is the one the client
// reads. Times come from an injectable clock, so tests can move time on and
// see heartbeats stay fresh and pending node operations finish.
//
// Thread-safety: `handle` may be called from any number of threads at once;
// the world is guarded by one mutex that is never held while sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "center/records.h"
#include "os/base/error.h"

namespace kestrune::devcenter {

// The one demo account of the simulated account center.
inline constexpr const char* kDemoUser = "demo";
inline constexpr const char* kDemoPassword = "demo123";
inline constexpr const char* kDemoPhone = "13800138000";
inline constexpr const char* kDemoDisplayName = "演示用户";

// The node image version the package address and the redeem reply name.
inline constexpr const char* kImageVersion = "1.8.2";

struct FailRule {
  std::string path;  // exact path, or a prefix when it ends with '*'
  int status = 500;
};

struct Options {
  int port = 8801;
  bool rejectTokens = false;  // every session token gets 401
  int slowMs = 0;             // delay before every reply
  std::vector<FailRule> fails;
  bool quiet = false;  // no request log
  bool help = false;
  // Sign-in helper mode: sign the demo account in and store the session in
  // this home folder instead of serving.
  std::string signInHome;
  std::string user = kDemoUser, password = kDemoPassword;
  // Seconds a started, retried or newly redeemed node spends in its
  // intermediate states before it is online.
  int64_t settleSeconds = 8;
  // Claim-code helper mode: sign the demo account in against a running
  // simulator and print one fresh claim code (for installing signed out).
  bool claimCode = false;
  // Privileged-step stand-in mode (scripts/demo's pkexec): replay this
  // outcome's reference log from `replayLogs` to standard output, a line
  // every `replayPaceMs`, for the argument vector after "--" (`replayArgv`,
  // which is never run). `nodeStateFile`: where the simulated node's
  // container state is kept ("running" after an install that ends well,
  // removed by an uninstall), for a docker stand-in to answer from.
  std::string replayOutcome, replayLogs, nodeStateFile;
  int replayPaceMs = 120;
  std::vector<std::string> replayArgv;
};

// Reads the command line (without the program name). Errors are Chinese texts.
Result<Options> parseOptions(const std::vector<std::string>& args);
std::string helpText();

struct SimRequest {
  std::string method, path;                  // path without the query
  std::map<std::string, std::string> query;  // decoded query values
  std::string body;
  std::string authorization;  // the Authorization header
  std::string host;           // the Host header ("127.0.0.1:8801")
};

struct SimReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  std::string location;  // redirect target, when set
};

class DevCenter {
 public:
  using Clock = std::function<int64_t()>;  // unix seconds
  using Log = std::function<void(const std::string&)>;

  explicit DevCenter(Options opt, Clock clock = {}, Log log = {});

  // Answers one request; the `--fail` rules apply, `--slow` does not (the
  // server sleeps before calling this).
  SimReply handle(const SimRequest& req);

  const Options& options() const { return opt_; }
  // The account-center key of the demo account (what a sign-in hands out).
  std::string demoAPIKey() const;
  int64_t now() const { return clock_(); }

 private:
  struct Step {
    int64_t at;
    std::string state;
  };
  struct SimNode {
    Node n;
    bool owned = true;       // belongs to the demo account
    bool live = false;       // reports heartbeats
    int64_t hbLag = 5;       // seconds behind now while live
    int64_t staleHb = 0;     // the heartbeat while not live (0: never)
    bool advancing = false;  // progress moves on with time
    int64_t progressFrom = 0, progressAt = 0;
    std::vector<Step> steps;  // pending state changes, in time order
    double dailyYuan = 0;     // earnings per day (0: none)
    int earnFromDay = 0;      // earns on days at least this many days ago
    double latencyMs = 0;
  };
  struct Code {
    int64_t expires = 0;
    bool used = false;
  };
  struct DayFigures {
    double yuan = 0;
    int64_t calls = 0, tokensIn = 0, tokensOut = 0;
  };

  SimReply route(const SimRequest& req);
  SimReply account(const SimRequest& req, const Json& body);
  SimReply authed(const SimRequest& req, const Json& body);

  SimReply hLogin(const Json& body);
  SimReply hSmsSend(const Json& body);
  SimReply hSmsLogin(const Json& body);
  SimReply hUsageByKey(const Json& body);
  SimReply hSession(const Json& body);
  SimReply hMe(const SimRequest& req);
  SimReply hPublic();
  SimReply hEarnings();
  SimReply hKeys();
  SimReply hCreateKey(const Json& body);
  SimReply hRevokeKey(const std::string& id);
  SimReply hClaim(const SimRequest& req, const Json& body);
  SimReply hRedeem(const SimRequest& req, const Json& body);
  SimReply hUsage(const SimRequest& req);
  SimReply hClientLatest(const SimRequest& req);
  SimReply hPassword(const Json& body);
  SimReply hNode(const std::string& id, const std::string& action, const Json& body);
  SimReply hDownload(const SimRequest& req);

  // Under mu_.
  void seed();
  void settle(int64_t now);
  Node served(const SimNode& s, int64_t now) const;
  List<Node> ownedNodes(int64_t now) const;
  List<Key> keyList() const;
  Earnings earnings(int64_t now) const;
  DayFigures dayOf(size_t node, int daysAgo, int64_t now) const;
  std::string randomHex(size_t n);
  std::string newCode();
  SimNode* findNode(const std::string& id);

  Options opt_;
  Clock clock_;
  Log log_;
  int64_t startedAt_ = 0;

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::string password_;
  std::string apiKey_;
  std::set<std::string> tokens_;
  std::map<std::string, std::pair<std::string, int64_t>> smsCodes_;  // phone → code, expiry
  std::vector<SimNode> nodes_;
  std::vector<Key> keys_;
  int64_t nextKeyID_ = 1;
  int64_t nextNode_ = 1;
  std::map<std::string, Code> codes_;
};

// Errors in the two services' shapes.
SimReply centerError(int status, const std::string& msg);
SimReply accountError(int status, const std::string& msg);
bool isAccountPath(const std::string& path);

}  // namespace kestrune::devcenter
